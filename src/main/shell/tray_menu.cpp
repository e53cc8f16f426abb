/*
 * Builds the tray menu around the callbacks it is given and keeps at most one About window open,
 * which it finds again through about_.
 */
#include "main/shell/tray_menu.hpp"

#include <QApplication>
#include <QMessageBox>

namespace tandrel::shell {

TrayMenu::TrayMenu(TrayActions actions) : actions_(std::move(actions)) {
  setObjectName(QStringLiteral("tray-menu"));
  addAction(QStringLiteral("Open folder"), this, [this] { actions_.open_folder(); });
  addAction(QStringLiteral("Settings"), this, [this] { actions_.settings(); });
  addSeparator();
  addAction(QStringLiteral("About Tandrel"), this, [this] { show_about(); });
  addAction(QStringLiteral("Quit"), this, [this] { actions_.quit(); });
}

void TrayMenu::show_about() {
  // A box still open is brought to the front instead of opening a second one.
  if (about_ != nullptr) {
    about_->raise();
    about_->activateWindow();
    return;
  }
  auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("About Tandrel"),
                              QStringLiteral("Tandrel %1").arg(QApplication::applicationVersion()),
                              QMessageBox::Close);
  box->setInformativeText(
      QStringLiteral("Keeps a folder of Markdown files in sync with the notebooks of the notes "
                     "app on your Urbit ship."));
  // Closing the box deletes it, and the QPointer about_ then turns null by itself, so the next
  // call makes a new box.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  about_ = box;
  box->show();
}

}  // namespace tandrel::shell
