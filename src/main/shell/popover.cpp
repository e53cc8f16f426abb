#include "main/shell/popover.hpp"

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <algorithm>

#include "main/shell/bridge.hpp"
#include "main/shell/compositor.hpp"
#include "main/shell/popover_geometry.hpp"
#include "runtime/log.hpp"

namespace tandrel::shell {

namespace {

Rect rect_of(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

// A click on the tray icon arrives this soon after the focus loss it caused.
constexpr qint64 kSameClickMs = 300;

// Rounded corners only where a compositor lets them show through.
void match_corners(QWebEnginePage& page) {
  page.runJavaScript(compositing()
                         ? QStringLiteral("document.documentElement.classList.remove('square')")
                         : QStringLiteral("document.documentElement.classList.add('square')"));
}

}  // namespace

Popover::Popover(Bridge& bridge, std::chrono::milliseconds release_after)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      bridge_(bridge),
      channel_(new QWebChannel(this)) {
  setWindowTitle(QStringLiteral("Tandrel"));
  setObjectName(QStringLiteral("popover"));
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(kWidth, kHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  channel_->registerObject(QStringLiteral("bridge"), &bridge);

  release_.setSingleShot(true);
  release_.setInterval(release_after);
  connect(&release_, &QTimer::timeout, this, &Popover::release_page);
  // Keys reach the web view's inner widgets, not this one.
  qApp->installEventFilter(this);
}

void Popover::make_page() {
  view_ = new QWebEngineView(this);
  loaded_ = false;
  layout()->addWidget(view_);
  view_->page()->setWebChannel(channel_);
  // The page draws its own rounded panel; the corners around it stay see-through.
  view_->page()->setBackgroundColor(Qt::transparent);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  // Signals of a page already released (deleted later) are not this page's.
  connect(view_->page(), &QWebEnginePage::loadFinished, this, [this, view = view_](bool) {
    if (view != view_) return;
    match_corners(*view_->page());
    match_scheme();
    loaded_ = true;
    if (!pending_script_.isEmpty()) {
      view_->page()->runJavaScript(pending_script_);
      pending_script_.clear();
    }
    if (show_when_loaded_) {
      show_when_loaded_ = false;
      show_at(icon_);
    }
  });
  // A renderer that died leaves a blank panel: load the page again.
  connect(view_->page(), &QWebEnginePage::renderProcessTerminated, this,
          [this, view = view_](QWebEnginePage::RenderProcessTerminationStatus status, int) {
            if (view != view_ || status == QWebEnginePage::NormalTerminationStatus) return;
            log::get("tandrel::app").warn("The popover page's renderer ended; loading it again");
            view_->reload();
          });
  view_->load(QUrl(QStringLiteral("qrc:/ui/index.html")));
  log::get("tandrel::app").info("Popover page made");
}

void Popover::toggle(const QRect& icon) {
  if (isVisible() || show_when_loaded_) {
    hide_now();
    return;
  }
  if (lost_focus_.isValid() && lost_focus_.elapsed() < kSameClickMs) {
    lost_focus_.invalidate();
    return;
  }
  release_.stop();
  if (view_ == nullptr) make_page();
  if (!loaded_) {
    // Shown once there is something to see, rather than as an empty frame.
    show_when_loaded_ = true;
    icon_ = icon;
    return;
  }
  show_at(icon);
}

void Popover::show_settings(const QRect& icon) {
  // The page may be made anew, or still be loading: the view is asked for
  // once it has loaded.
  run_when_loaded(QStringLiteral("typeof showSettings === 'function' && showSettings()"));
  lost_focus_.invalidate();
  if (!isVisible() && !show_when_loaded_) toggle(icon);
}

void Popover::set_dark(bool dark) {
  dark_ = dark;
  if (view_ != nullptr && loaded_) match_scheme();
}

void Popover::match_scheme() {
  view_->page()->runJavaScript(
      QStringLiteral("document.documentElement.classList.toggle('dark', %1);"
                     "document.documentElement.classList.toggle('light', %2)")
          .arg(dark_ ? "true" : "false", dark_ ? "false" : "true"));
}

void Popover::run_when_loaded(const QString& script) {
  if (view_ != nullptr && loaded_) {
    view_->page()->runJavaScript(script);
  } else {
    pending_script_ = script;
  }
}

void Popover::hide_now() {
  show_when_loaded_ = false;
  hide();
  release_.start();  // also when it was never shown
}

bool Popover::dialog_open() const {
  const auto dialogs = findChildren<QDialog*>();
  return std::any_of(dialogs.begin(), dialogs.end(),
                     [](const QDialog* dialog) { return dialog->isVisible(); });
}

// Focus gone to a window that is not one of the popover's own (its dialogs).
void Popover::hide_unless_own_window() {
  if (!isVisible() || isActiveWindow() || dialog_open()) return;
  const QWidget* active = QApplication::activeWindow();
  if (active != nullptr && isAncestorOf(active)) return;
  lost_focus_.start();
  hide_now();
}

void Popover::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Looked at once the focus has settled: a dialog of its own may be taking it.
  if (event->type() == QEvent::ActivationChange && !isActiveWindow()) {
    QTimer::singleShot(0, this, &Popover::hide_unless_own_window);
  }
}

bool Popover::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && isVisible() &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && !dialog_open()) {
    const auto* widget = qobject_cast<QWidget*>(watched);
    if (widget != nullptr && widget->window() == this) {
      hide_now();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void Popover::show_at(const QRect& icon) {
  const QScreen* screen = QGuiApplication::screenAt(icon.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect area =
      screen != nullptr ? screen->availableGeometry() : QRect(icon.topLeft(), size());
  const Point at = place_popover(rect_of(icon), kWidth, kHeight, rect_of(area));
  move(at.x, at.y);
  match_corners(*view_->page());
  lost_focus_.invalidate();
  show();
  raise();
  activateWindow();
  view_->setFocus();
}

void Popover::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (view_ != nullptr) release_.start();
}

void Popover::release_page() {
  if (view_ == nullptr || isVisible() || show_when_loaded_) return;
  // An answer on its way (the folder picker's too) belongs to this page: wait.
  if (bridge_.busy()) {
    release_.start();
    return;
  }
  // So does what the user typed or chose and did not hand over yet.
  view_->page()->runJavaScript(
      QStringLiteral("typeof pageHoldsInput === 'function' && pageHoldsInput() === true"),
      [this, view = view_](const QVariant& holds) {
        if (view != view_ || isVisible() || show_when_loaded_) return;
        if (holds.toBool() || bridge_.busy()) {
          release_.start();
          return;
        }
        log::get("tandrel::app")
            .info("Popover page released after {} s hidden", release_.interval() / 1000);
        view_->deleteLater();
        view_ = nullptr;
        loaded_ = false;
      });
}

}  // namespace tandrel::shell
