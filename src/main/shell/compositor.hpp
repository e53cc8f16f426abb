// Whether the desktop composites windows: only then do the popover's
// see-through corners show what lies behind them. Without a compositor (a
// bare X server) they show black, so the page draws square corners instead.
#pragma once

namespace tandrel::shell {

// Asked afresh each time: a compositor can start or stop while the app runs.
// Call on the UI thread, after the QApplication exists.
bool compositing();

}  // namespace tandrel::shell
