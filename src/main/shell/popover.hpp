// The popover: a frameless, translucent, always-on-top tool window of
// 320 x 480 holding the page, created hidden at start-up so the page loads
// at once and keeps running while hidden. Only a tray click shows or hides it.
#pragma once

#include <QRect>
#include <QWidget>

class QWebChannel;
class QWebEngineView;

namespace tandrel::shell {

class Bridge;

class Popover : public QWidget {
 public:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 480;

  explicit Popover(Bridge& bridge);

  // Hides a shown popover; otherwise shows it next to the icon's rectangle
  // (screen coordinates) and gives it the keyboard focus.
  void toggle(const QRect& icon);

 private:
  QWebEngineView* view_;
  QWebChannel* channel_;
};

}  // namespace tandrel::shell
