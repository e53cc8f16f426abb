/*
 * Keeps the desktop's light or dark preference and reports when the resulting answer flips. The
 * constructor reads the setting once over the session bus, then subscribes to its change signal;
 * both paths store into portal_. dark() works from that stored value or the palette, so it makes
 * no bus call itself.
 */
#include "main/shell/color_scheme.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QPalette>

namespace tandrel::shell {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// A value may come wrapped in one or two variants (the older Read's answer
// is a variant holding the setting's variant).
std::optional<unsigned> scheme_of(QVariant value) {
  for (int i = 0; i < 3 && value.canConvert<QDBusVariant>(); ++i) {
    value = value.value<QDBusVariant>().variant();
  }
  bool ok = false;
  const unsigned scheme = value.toUInt(&ok);
  if (!ok) return std::nullopt;
  return scheme;
}

std::optional<unsigned> read_portal(QDBusConnection& bus) {
  // An error, an empty reply or a value that is no number moves on to the second method; if both
  // fail, the result is empty.
  for (const char* method : {"ReadOne", "Read"}) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QString::fromLatin1(method));
    call << kGroup << kKey;
    // Asked once, at start; a portal that is slow to start is not waited for long.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 500);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) continue;
    if (auto scheme = scheme_of(reply.arguments().first())) return scheme;
  }
  return std::nullopt;
}

}  // namespace

ColorScheme::ColorScheme(std::function<void(bool dark)> changed, QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  portal_ = read_portal(bus);
  bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
              SLOT(setting_changed(QString, QString, QDBusVariant)));
}

bool ColorScheme::dark() const {
  // A stored 2 returns false here; 0 or no value goes on to the palette, where window lightness 40
  // under text lightness 220 means dark.
  if (portal_ && *portal_ != 0) return *portal_ == 1;
  const QPalette palette = QGuiApplication::palette();
  return palette.color(QPalette::Window).lightness() <
         palette.color(QPalette::WindowText).lightness();
}

void ColorScheme::setting_changed(const QString& group, const QString& key,
                                  const QDBusVariant& value) {
  if (group != kGroup || key != kKey) return;
  // Taken before portal_ is overwritten: going from 0 on a dark palette to 1 leaves the answer
  // true, so changed_ is not called.
  const bool was = dark();
  portal_ = scheme_of(value.variant());
  if (dark() != was && changed_) changed_(dark());
}

}  // namespace tandrel::shell
