// Whether the desktop asks for dark windows, followed while the program
// runs. Qt 6.5 tells this itself (QStyleHints::colorScheme) and its web
// engine's `prefers-color-scheme` follows; Qt 6.4's engine always reports
// light (no command-line switch changes that), so the program asks the
// desktop itself and tells the page (see Popover::set_dark).
#pragma once

#include <QDBusVariant>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

namespace tandrel::shell {

class ColorScheme : public QObject {
  Q_OBJECT

 public:
  // `changed` is called on the UI thread when the answer changes.
  explicit ColorScheme(std::function<void(bool dark)> changed, QObject* parent = nullptr);

  // The freedesktop appearance setting (GNOME 42+, KDE Plasma 5.24+, through
  // the desktop portal) when it states a preference; otherwise a dark palette
  // given by the Qt platform theme (KDE, qt6ct). Anything else is light.
  bool dark() const;

 private slots:
  void setting_changed(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  std::function<void(bool)> changed_;
  std::optional<unsigned> portal_;  // 0 no preference, 1 dark, 2 light
};

}  // namespace tandrel::shell
