// The tray icon's looks: the program's icon with a badge painted on it for
// each state (none when in sync), the tooltip in words, and the desktop
// notifications, which go through the tray icon. UI thread only.
#pragma once

#include <QIcon>
#include <QSystemTrayIcon>

#include "desktop/glance.hpp"
#include "desktop/notices.hpp"

namespace tandrel::shell {

// The icon for `look`, made from `base`: in sync is `base` itself, a template
// image; the others carry a coloured badge in the lower right corner
// (syncing: violet, offline: grey with the icon faded, attention: amber "!").
QIcon icon_for(const QIcon& base, desktop::Look look);

void show_glance(QSystemTrayIcon& tray, const QIcon& base, const desktop::Glance& glance);
void show_notice(QSystemTrayIcon& tray, const desktop::Notice& notice);

}  // namespace tandrel::shell
