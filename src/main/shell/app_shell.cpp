#include "main/shell/app_shell.hpp"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QIcon>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSystemTrayIcon>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/control.hpp"
#include "desktop/app_tasks.hpp"
#include "desktop/autostart.hpp"
#include "main/shell/bridge.hpp"
#include "main/shell/color_scheme.hpp"
#include "main/shell/popover.hpp"
#include "main/shell/tray.hpp"
#include "main/shell/tray_menu.hpp"
#include "page/handler.hpp"
#include "page/page_commands.hpp"
#include "runtime/line_socket.hpp"
#include "runtime/log.hpp"
#include "runtime/task.hpp"
#include "settings/config.hpp"
#include "sync/core/sync_dir_path.hpp"

namespace tandrel::shell {

namespace {

// The web engine is the program's largest cost by far. One small local page
// needs one renderer, no GPU process, no zygote for unsandboxed helpers (the
// renderer keeps its sandbox) and no OpenGL at all: drawn in software, the
// process loads no GL driver (a software one alone is tens of MB). Values
// the user sets win.
void limit_web_engine() {
  if (std::getenv("QTWEBENGINE_CHROMIUM_FLAGS") == nullptr) {
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS",
             "--renderer-process-limit=1 --disable-gpu --disable-gpu-compositing "
             "--in-process-gpu --no-unsandboxed-zygote --disable-extensions "
             "--disable-features=Translate",
             0);
  }
  if (std::getenv("QT_QUICK_BACKEND") == nullptr) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    ::setenv("QT_XCB_GL_INTEGRATION", "none", 0);  // X11: no GL probe at start either
  } else {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  }
}

// What the autostart entry runs: this very program, with the configuration
// it was started with when that is not the usual one.
std::vector<std::string> login_command(const std::filesystem::path& config_file) {
  std::vector<std::string> command{QCoreApplication::applicationFilePath().toStdString()};
  if (command.front().empty()) return {};
  if (config_file != settings::config_path()) {
    command.emplace_back("--config");
    command.push_back(std::filesystem::absolute(config_file).string());
  }
  return command;
}

page::DesktopHooks desktop_hooks(const std::filesystem::path& config_file) {
  return {
      .quit =
          [] {
            QMetaObject::invokeMethod(
                qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
          },
      .open_file =
          [](const std::filesystem::path& file) {
            const QUrl url = QUrl::fromLocalFile(QString::fromStdString(file.string()));
            QMetaObject::invokeMethod(
                qApp, [url] { QDesktopServices::openUrl(url); }, Qt::QueuedConnection);
          },
      .autostart_file = desktop::autostart_path(),
      .login_command = login_command(config_file),
  };
}

// The icon's rectangle on screen; trays that do not tell it get the pointer's spot.
QRect icon_rect(const QSystemTrayIcon& tray) {
  const QRect reported = tray.geometry();
  if (reported.isValid() && !reported.isEmpty()) return reported;
  return {QCursor::pos(), QSize(1, 1)};
}

}  // namespace

int run_desktop(int argc, char** argv, const std::filesystem::path& config_file,
                std::chrono::milliseconds page_release_after) {
  auto& logger = log::get("tandrel::app");
  limit_web_engine();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Tandrel"));
  QApplication::setApplicationVersion(QStringLiteral("0.1.0"));
  QApplication::setOrganizationDomain(QStringLiteral("tandrel.app"));
  QApplication::setDesktopFileName(QStringLiteral("app.tandrel.Tandrel"));
  QApplication::setQuitOnLastWindowClosed(false);  // the popover is all there is

  // The access code is looked up when it is needed (the auto-connect, a
  // Connect), off this thread: a keyring may first ask to be unlocked.
  app::AppState state(settings::load_config(config_file), config_file, {},
                      settings::desktop_keyring());
  page::CommandHandler handler(state, desktop_hooks(config_file));
  Bridge bridge(handler);

  // `tandrel deletions` reaches the app here.
  const auto sync_dir = sync::sync_dir_path(state.engine.settings.sync_dir);
  auto control = runtime::LineServer::listen(
      app::control_socket(sync_dir.value_or(state.engine.settings.sync_dir)),
      [&state, &config_file](const std::string& request) {
        const auto apply = [&state](std::vector<std::string> flags) {
          return page::select_notebooks(state, std::move(flags));
        };
        if (auto answer = app::answer_select(request, *state.engine.selection, config_file, apply))
          return std::move(*answer);
        std::shared_lock lock(state.engine_lock);
        return app::answer_control(state.engine, request);
      },
      app::control_faults());
  if (!control) logger.warn("`tandrel deletions` cannot reach this app: {}", control.error());
  runtime::Task forwarder([&state, &bridge](std::stop_token stop) {
    desktop::forward_activity(
        state,
        [&bridge](const sync::ActivityEntry& entry) {
          bridge.push_event(QStringLiteral("sync-activity"),
                            QString::fromStdString(page::activity_json(entry)));
        },
        std::move(stop));
  });
  runtime::Task auto_connect([&state](std::stop_token) { desktop::auto_connect(state); });

  auto popover = std::make_unique<Popover>(
      bridge, page_release_after.count() > 0 ? page_release_after : Popover::kReleaseAfter);
  bridge.set_dialog_parent(popover.get());
  // The page's light or dark look, as the desktop asks, also when that changes.
  ColorScheme scheme([popover = popover.get()](bool dark) { popover->set_dark(dark); });
  popover->set_dark(scheme.dark());

  QIcon icon(QStringLiteral(":/icons/icon.png"));
  icon.setIsMask(true);  // a template image: the menu bar picks its colour
  QSystemTrayIcon tray(icon);
  tray.setToolTip(QStringLiteral("Tandrel"));
  // The state at a glance, read off the UI thread (a status may walk the
  // sync directory) and shown on it.
  runtime::Task watcher([&state, &tray, icon](std::stop_token stop) {
    desktop::watch_status(
        state,
        {.show =
             [&tray, icon](const desktop::Glance& glance) {
               QMetaObject::invokeMethod(
                   &tray, [&tray, icon, glance] { show_glance(tray, icon, glance); },
                   Qt::QueuedConnection);
             },
         .notify =
             [&tray](const desktop::Notice& notice) {
               QMetaObject::invokeMethod(
                   &tray, [&tray, notice] { show_notice(tray, notice); }, Qt::QueuedConnection);
             }},
        std::move(stop));
  });
  TrayMenu menu({
      .open_folder =
          [&state, &tray] {
            auto folder = page::sync_folder(state);
            if (!folder) {
              tray.showMessage(QStringLiteral("Tandrel"), QString::fromStdString(folder.error()),
                               QSystemTrayIcon::Warning);
              return;
            }
            QDesktopServices::openUrl(
                QUrl::fromLocalFile(QString::fromStdString(folder->string())));
          },
      .settings = [&tray, popover = popover.get()] { popover->show_settings(icon_rect(tray)); },
      .quit = [] { QCoreApplication::exit(0); },
  });
  tray.setContextMenu(&menu);
  QObject::connect(&tray, &QSystemTrayIcon::activated, popover.get(),
                   [&tray, popover = popover.get()](QSystemTrayIcon::ActivationReason reason) {
                     if (reason == QSystemTrayIcon::Trigger) popover->toggle(icon_rect(tray));
                   });
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    logger.warn("No system tray yet; the icon appears when one starts");
  }
  tray.show();
  logger.info("Tandrel started");

  const int code = QApplication::exec();
  watcher.stop_and_join();
  tray.setContextMenu(nullptr);
  tray.hide();
  popover.reset();
  // Quitting does not wait for a connection or sync in progress: the state
  // on disk is always whole, so the process may end here.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace tandrel::shell
