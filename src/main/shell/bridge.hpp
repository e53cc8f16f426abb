// The object the page reaches over the web channel as `bridge` (see
// ui/BRIDGE.md): the page starts a command with invoke(); the answer comes
// back later as answered(); pushed events arrive as event().
//
// Commands run on worker threads: those that may wait on the engine lock or
// the network on one pool, the quick ones on another, so a status poll never
// queues behind a long sync. The UI thread only moves strings. The folder
// picker is the one command answered on the UI thread, by a dialog.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <QWidget>

#include "page/handler.hpp"

namespace tandrel::shell {

class Bridge : public QObject {
  Q_OBJECT

 public:
  explicit Bridge(page::CommandHandler& handler, QObject* parent = nullptr);
  ~Bridge() override;

  // The folder picker's parent window (the popover).
  void set_dialog_parent(QWidget* parent) { dialog_parent_ = parent; }
  // Sends an event to the page; callable from any thread.
  void push_event(const QString& name, const QString& payload_json);
  // Whether a call the page made is still unanswered (UI thread).
  bool busy() const { return unanswered_ > 0; }

 public slots:
  void invoke(int call_id, const QString& name, const QString& args_json);

 signals:
  void answered(int call_id, bool ok, const QString& result_json);
  void event(const QString& name, const QString& payload_json);

 public:
  using QObject::event;  // the signal above is the page's; QObject's handler stays

 private:
  void pick_folder(int call_id);
  void answer(int call_id, bool ok, const QString& result_json);

  page::CommandHandler& handler_;
  QThreadPool quick_;
  QThreadPool slow_;
  QPointer<QWidget> dialog_parent_;
  int unanswered_ = 0;  // UI thread only
};

}  // namespace tandrel::shell
