#include "main/shell/popover.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineView>

#include "main/shell/bridge.hpp"
#include "main/shell/compositor.hpp"
#include "main/shell/popover_geometry.hpp"

namespace tandrel::shell {

namespace {

Rect rect_of(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

// Rounded corners only where a compositor lets them show through.
void match_corners(QWebEnginePage& page) {
  page.runJavaScript(compositing()
                         ? QStringLiteral("document.documentElement.classList.remove('square')")
                         : QStringLiteral("document.documentElement.classList.add('square')"));
}

}  // namespace

Popover::Popover(Bridge& bridge)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      view_(new QWebEngineView(this)),
      channel_(new QWebChannel(this)) {
  setWindowTitle(QStringLiteral("Tandrel"));
  setObjectName(QStringLiteral("popover"));
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(kWidth, kHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view_);

  channel_->registerObject(QStringLiteral("bridge"), &bridge);
  view_->page()->setWebChannel(channel_);
  // The page draws its own rounded panel; the corners around it stay see-through.
  view_->page()->setBackgroundColor(Qt::transparent);
  view_->setContextMenuPolicy(Qt::NoContextMenu);
  connect(view_->page(), &QWebEnginePage::loadFinished, this,
          [this](bool) { match_corners(*view_->page()); });
  view_->load(QUrl(QStringLiteral("qrc:/ui/index.html")));
}

void Popover::toggle(const QRect& icon) {
  if (isVisible()) {
    hide();
    return;
  }
  const QScreen* screen = QGuiApplication::screenAt(icon.center());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  const QRect area =
      screen != nullptr ? screen->availableGeometry() : QRect(icon.topLeft(), size());
  const Point at = place_popover(rect_of(icon), kWidth, kHeight, rect_of(area));
  move(at.x, at.y);
  match_corners(*view_->page());
  show();
  raise();
  activateWindow();
  view_->setFocus();
}

}  // namespace tandrel::shell
