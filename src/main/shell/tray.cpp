/*
 * Turns the program's state into what the tray shows: an icon with a coloured badge, a tooltip and
 * pop-up messages. show_glance gets its icon from icon_for, which paints afresh on each call from
 * the base icon. Nothing is kept between calls, so the caller supplies the tray and base icon each
 * time.
 */
#include "main/shell/tray.hpp"

#include <QColor>
#include <QFont>
#include <QPainter>
#include <QPixmap>

namespace tandrel::shell {

namespace {

constexpr int kSide = 64;

QColor badge_colour(desktop::Look look) {
  switch (look) {
    case desktop::Look::Syncing:
      return {0x7c, 0x6a, 0xf7};
    case desktop::Look::Attention:
      return {0xff, 0x98, 0x00};
    case desktop::Look::Retrying:
      return {0xe0, 0xb0, 0x30};
    case desktop::Look::Paused:
    case desktop::Look::Offline:
    case desktop::Look::InSync:
      break;
  }
  return {0x88, 0x88, 0x88};
}

}  // namespace

QIcon icon_for(const QIcon& base, desktop::Look look) {
  // The plain icon itself means in sync, so the grey badge appears only for Paused and Offline.
  if (look == desktop::Look::InSync) return base;
  QPixmap pixmap(kSide, kSide);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Faded when nothing flows, so the state shows even where colour is lost.
  painter.setOpacity(look == desktop::Look::Offline ? 0.45 : 1.0);
  painter.drawPixmap(0, 0, base.pixmap(kSide, kSide));
  // Full opacity again, so the badge stays solid over a faded icon.
  painter.setOpacity(1.0);

  // Covers the lower right quarter: from 32 to 63 on both axes, a pixel short of the edge for the
  // outline.
  const QRectF badge(kSide * 0.5, kSide * 0.5, kSide * 0.5 - 1, kSide * 0.5 - 1);
  painter.setPen(QPen(Qt::white, 3));
  painter.setBrush(badge_colour(look));
  painter.drawEllipse(badge);
  if (look == desktop::Look::Attention) {
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(static_cast<int>(badge.height() * 0.75));
    painter.setFont(font);
    painter.setPen(Qt::black);
    painter.drawText(badge, Qt::AlignCenter, QStringLiteral("!"));
  }
  // The painter must let go of the pixmap before it is copied into the icon.
  painter.end();
  return QIcon(pixmap);
}

void show_glance(QSystemTrayIcon& tray, const QIcon& base, const desktop::Glance& glance) {
  tray.setIcon(icon_for(base, glance.look));
  tray.setToolTip(QString::fromStdString(glance.tooltip));
}

void show_notice(QSystemTrayIcon& tray, const desktop::Notice& notice) {
  const auto icon = notice.kind == desktop::NoticeKind::Conflict ? QSystemTrayIcon::Information
                                                                 : QSystemTrayIcon::Warning;
  tray.showMessage(QString::fromStdString(notice.title), QString::fromStdString(notice.body), icon);
}

}  // namespace tandrel::shell
