// The tray icon's right-click menu: Open folder, Settings, About, Quit.
// There is no Pause (the engine cannot pause a sync) and no Sync now (the
// shell cannot ask the running sync for a catch-up): neither is offered
// rather than shown disabled. UI thread only.
#pragma once

#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <functional>

namespace tandrel::shell {

struct TrayActions {
  std::function<void()> open_folder;
  std::function<void()> settings;  // the popover, on its settings view
  std::function<void()> quit;
};

class TrayMenu : public QMenu {
 public:
  explicit TrayMenu(TrayActions actions);

  // "About Tandrel": the name and the version, in a small window of its own
  // (one at a time).
  void show_about();

 private:
  TrayActions actions_;
  QPointer<QWidget> about_;
};

}  // namespace tandrel::shell
