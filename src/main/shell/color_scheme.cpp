#include "main/shell/color_scheme.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <optional>

namespace tandrel::shell {

namespace {

// A reply's value may come wrapped in one or two variants (Read's answer is
// a variant holding the setting's variant).
QVariant unwrap(QVariant value) {
  for (int i = 0; i < 3 && value.canConvert<QDBusVariant>(); ++i) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}

// org.freedesktop.appearance color-scheme: 0 no preference, 1 dark, 2 light.
std::optional<unsigned> portal_color_scheme() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  for (const char* method : {"ReadOne", "Read"}) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"),
        QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QString::fromLatin1(method));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    const QDBusMessage reply = bus.call(call, QDBus::Block, 500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) continue;
    bool ok = false;
    const unsigned scheme = unwrap(reply.arguments().first()).toUInt(&ok);
    if (ok) return scheme;
  }
  return std::nullopt;
}

}  // namespace

bool desktop_prefers_dark() {
  if (const auto scheme = portal_color_scheme(); scheme && *scheme != 0) return *scheme == 1;
  const QPalette palette = QGuiApplication::palette();
  return palette.color(QPalette::Window).lightness() <
         palette.color(QPalette::WindowText).lightness();
}

}  // namespace tandrel::shell
