#include "main/shell/bridge.hpp"

#include <QDir>
#include <QFileDialog>
#include <string>

#include "json/strict.hpp"

namespace tandrel::shell {

namespace {

// A failure's text comes from anywhere (a file name, the ship): bad bytes
// become U+FFFD rather than an exception on a worker thread.
QString json_string(const std::string& text) {
  return QString::fromStdString(json::dump_text(json::Json(text)));
}
QString json_string(const QString& text) { return json_string(text.toStdString()); }

}  // namespace

Bridge::Bridge(page::CommandHandler& handler, QObject* parent)
    : QObject(parent), handler_(handler) {
  // Polls and reads are instant; the slow side holds at most a few calls,
  // which the engine lock runs one writer at a time anyway.
  quick_.setMaxThreadCount(2);
  slow_.setMaxThreadCount(4);
}

Bridge::~Bridge() {
  // Workers use this object and handler_, so both pools must drain before the members are
  // destroyed.
  quick_.waitForDone();
  slow_.waitForDone();
}

void Bridge::push_event(const QString& name, const QString& payload_json) {
  QMetaObject::invokeMethod(
      this, [this, name, payload_json] { emit event(name, payload_json); }, Qt::QueuedConnection);
}

void Bridge::answer(int call_id, bool ok, const QString& result_json) {
  --unanswered_;
  emit answered(call_id, ok, result_json);
}

void Bridge::invoke(int call_id, const QString& name, const QString& args_json) {
  ++unanswered_;
  if (name == QStringLiteral("pick_folder")) {
    pick_folder(call_id);
    return;
  }
  std::string command = name.toStdString();
  QThreadPool& pool = page::CommandHandler::may_wait(command) ? slow_ : quick_;
  pool.start([this, call_id, command = std::move(command), args = args_json.toStdString()] {
    auto reply = handler_.call(command, args);
    const bool ok = reply.has_value();
    const QString result = ok ? QString::fromStdString(*reply) : json_string(reply.error());
    QMetaObject::invokeMethod(
        this, [this, call_id, ok, result] { answer(call_id, ok, result); }, Qt::QueuedConnection);
  });
}

void Bridge::pick_folder(int call_id) {
  auto* dialog =
      new QFileDialog(dialog_parent_, QStringLiteral("Choose sync directory"), QDir::homePath());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  connect(dialog, &QFileDialog::finished, this, [this, dialog, call_id](int result) {
    const QStringList chosen = dialog->selectedFiles();
    if (result == QDialog::Accepted && !chosen.isEmpty()) {
      answer(call_id, true, json_string(QDir::toNativeSeparators(chosen.first())));
    } else {
      // Cancelling is a success with a JSON null, which keeps it apart from an error.
      answer(call_id, true, QStringLiteral("null"));
    }
  });
  dialog->open();
}

}  // namespace tandrel::shell
