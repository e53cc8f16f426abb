// A stand-in for the desktop portal's appearance setting on the session bus,
// for the end-to-end test: `fake_portal SCHEME` answers
// org.freedesktop.appearance color-scheme with SCHEME (0 no preference,
// 1 dark, 2 light) through both Settings.ReadOne and the older Settings.Read
// (whose answer wraps the value in one more variant), prints "ready" once
// it holds its name, and runs until killed. Each line read from standard
// input is a new SCHEME, announced with the SettingChanged signal as the
// desktop does when the user switches.
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>

namespace {

class Settings : public QDBusVirtualObject {
 public:
  explicit Settings(unsigned scheme) : scheme_(scheme) {}

  void change(unsigned scheme, QDBusConnection& bus) {
    scheme_ = scheme;
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(scheme_));
    bus.send(signal);
  }

  QString introspect(const QString&) const override { return {}; }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != QStringLiteral("org.freedesktop.portal.Settings")) return false;
    const QList<QVariant> args = message.arguments();
    const bool known = args.size() == 2 && args[0].toString() == "org.freedesktop.appearance" &&
                       args[1].toString() == "color-scheme";
    if (!known) {
      connection.send(message.createErrorReply(
          QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such key")));
      return true;
    }
    const QVariant value = QVariant::fromValue(QDBusVariant(scheme_));
    if (message.member() == QStringLiteral("ReadOne")) {
      connection.send(message.createReply(value));
    } else if (message.member() == QStringLiteral("Read")) {
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(value))));
    } else {
      return false;
    }
    return true;
  }

 private:
  unsigned scheme_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_portal SCHEME\n");
    return 2;
  }
  Settings settings(static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)));
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), &settings) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "fake_portal: cannot take the portal's name on the session bus\n");
    return 1;
  }
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char line[32] = {};
    const ssize_t got = ::read(STDIN_FILENO, line, sizeof line - 1);
    if (got <= 0) {
      input.setEnabled(false);  // no more changes to come
      return;
    }
    settings.change(static_cast<unsigned>(std::strtoul(line, nullptr, 10)), bus);
  });
  std::printf("ready\n");
  std::fflush(stdout);
  return QCoreApplication::exec();
}
