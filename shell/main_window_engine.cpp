// MainWindow's side of the relay: the RelayWindow calls (fields, counters, the log view) and the socket
// notifier through which the relay's event loop runs inside Qt's.
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSocketNotifier>

#include "shell/log_view_widget.h"
#include "shell/main_window.h"
#include "shell/connections_view.h"
#include "ui_main_window.h"

namespace tapline::shell {

void MainWindow::ConnectEventLoop() {
  // The loop's descriptor is readable while a socket is ready, a timer is due or a call waits. Each
  // activation takes turns while they find work, for a few milliseconds at most: one turn per pass of
  // Qt's loop would tie the relay's pace to painting, while a bounded spell keeps input and painting
  // served in between. Modal dialogs, which run Qt's loop, keep the relay and the display queue going.
  notifier_ = std::make_unique<QSocketNotifier>(loop_.Descriptor(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    constexpr qint64 SpellMs = 8;
    QElapsedTimer spell;
    spell.start();
    while (loop_.ProcessReady() && spell.elapsed() < SpellMs) {
    }
  });
}

QLineEdit* MainWindow::FieldEdit(engine::Field field) const {
  switch (field) {
    case engine::Field::RemoteHost: return ui_->EditRemoteHost;
    case engine::Field::RemotePort: return ui_->EditRemotePort;
    case engine::Field::LocalPort: return ui_->EditLocalPort;
    case engine::Field::LogFile: return ui_->EditLogFile;
    default: return nullptr;  // the Connection Options dialog's fields
  }
}

engine::RelayOptions MainWindow::CurrentOptions() const {
  engine::RelayOptions options;
  options.remoteHost = ui_->EditRemoteHost->text().toLocal8Bit().toStdString();
  options.remotePort = ui_->EditRemotePort->text().toLocal8Bit().toStdString();
  options.localPort = ui_->EditLocalPort->text().toLocal8Bit().toStdString();
  options.logFile = ui_->EditLogFile->text().toLocal8Bit().toStdString();
  options.bufferSize = bufferSize_;
  options.detailLevel = relay_->DetailLevel();
  options.hexOnly = relay_->HexOnly();
  options.tls = connection_.tls;
  options.listenAddress = connection_.listenAddress;
  options.captureFile = connection_.captureFile;
  options.splitFolder = connection_.splitFolder;
  options.jsonFile = connection_.jsonFile;
  options.harFile = connection_.harFile;
  options.keepHost = connection_.keepHost;
  options.connectTimeout = connection_.connectTimeout;
  options.conditions = connection_.conditions;
  return options;
}

void MainWindow::ClearLogView() {
  ui_->logView->ClearAll();
  // A new run numbers its connections from 1 again, and Clear empties the list as it does the log.
  connections_->ClearAll();
}

std::int64_t MainWindow::TextLength() const { return ui_->logView->TextLength(); }

void MainWindow::DeleteFirstLine() { ui_->logView->DeleteFirstLine(); }

void MainWindow::InsertAtEnd(const char* text, std::size_t length, log::Colour colour) {
  ui_->logView->AppendColoured(text, length, colour);
}

void MainWindow::ScrollToEnd() {
  // Before the window's first activation the view does not follow the caret.
  if (windowActivated_) ui_->logView->ScrollCaretIntoView();
}

}  // namespace tapline::shell
