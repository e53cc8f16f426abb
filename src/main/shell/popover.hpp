// The popover: a frameless, translucent, always-on-top tool window of
// 320 x 480 holding the page. A tray click shows or hides it; Escape and
// the focus going elsewhere (a click outside it) hide it too, but not while
// a dialog of its own (the folder picker) is open. Hiding keeps the page, so
// the next click shows it at once.
//
// The page is the program's largest cost by far (the web engine's renderer
// process), and a menu-bar program spends nearly all day hidden. So the
// page is made on the first click, shown once it has loaded, and released
// after the popover has stayed hidden for `release_after`; the next click
// makes it again. The page reads everything it shows from the program when
// it starts, so a new page shows the current status, activity and settings.
// It is not released while one of its calls is unanswered (an open folder
// picker is one), nor while it holds what the user typed or chose and did
// not hand over yet (it says so, ui/BRIDGE.md).
#pragma once

#include <QElapsedTimer>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <chrono>

class QWebChannel;
class QWebEngineView;

namespace tandrel::shell {

class Bridge;

class Popover : public QWidget {
 public:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 480;
  static constexpr std::chrono::milliseconds kReleaseAfter = std::chrono::minutes(3);

  Popover(Bridge& bridge, std::chrono::milliseconds release_after);

  // Hides a shown popover (or one waiting for its page to load); otherwise
  // shows it next to the icon's rectangle (screen coordinates) and gives it
  // the keyboard focus, making the page first when there is none.
  void toggle(const QRect& icon);
  // Shows it (as toggle does when hidden) on the settings view.
  void show_settings(const QRect& icon);
  // The page's look: dark or light (the page follows its web engine's
  // `prefers-color-scheme` only until it is told).
  void set_dark(bool dark);

 protected:
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void make_page();
  void show_at(const QRect& icon);
  void release_page();
  void run_when_loaded(const QString& script);
  void match_scheme();
  void hide_now();
  void hide_unless_own_window();
  bool dialog_open() const;

  Bridge& bridge_;
  QWebChannel* channel_;
  QWebEngineView* view_ = nullptr;  // none until the first click, and after a release
  bool loaded_ = false;             // the current page finished loading
  bool show_when_loaded_ = false;   // a click waits for the page
  QRect icon_;                      // where that click was
  QTimer release_;
  QString pending_script_;  // for the page once it has loaded
  bool dark_ = false;
  // When focus left it: a click on the icon that took the focus is the click
  // that closes it, not one that opens it again.
  QElapsedTimer lost_focus_;
};

}  // namespace tandrel::shell
