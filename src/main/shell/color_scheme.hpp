// Whether the desktop asks for dark windows. Qt 6.5 tells this itself
// (QStyleHints::colorScheme) and its web engine follows; Qt 6.4 does
// neither, so the program asks the desktop and starts the web engine in
// dark mode when it says so, which is what the page's
// `prefers-color-scheme` sees.
#pragma once

namespace tandrel::shell {

// The freedesktop appearance setting (GNOME 42+, KDE Plasma 5.24+, through
// the desktop portal) when the session bus has it; otherwise a dark palette
// given by the Qt platform theme (KDE, qt6ct). Anything else is light, as
// the web engine has it. UI thread, after the QApplication exists; the
// portal is asked with a short timeout.
bool desktop_prefers_dark();

}  // namespace tandrel::shell
