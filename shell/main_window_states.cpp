// MainWindow: the running states of the controls, the pause display, the status bar, the counters and the
// check marks of the log buffer's size and detail.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>

#include "log/format_count.h"
#include "shell/hints.h"
#include "shell/log_view_widget.h"
#include "shell/main_window.h"
#include "ui_main_window.h"

namespace tapline::shell {

// panel indexes statusPanels_ as this file writes them: 0 holds the hint, 1 the local address and
// 2 the run state.
QString MainWindow::StatusText(int panel) const { return statusPanels_[panel]->text(); }

// Covers the four fields of the main window only; the Connection Options dialog's fields are not
// touched.
void MainWindow::SetEditsReadOnly(bool readOnly) {
  for (QLineEdit* e : {ui_->EditRemoteHost, ui_->EditRemotePort, ui_->EditLocalPort, ui_->EditLogFile}) {
    e->setReadOnly(readOnly);
    // Read-only fields take the button face colour, editable ones the window colour of an entry field.
    QPalette palette = e->palette();
    const QPalette standard = QApplication::palette(e);
    // The colours come from the application's standard palette for a line edit, not the field's
    // own, so turning read-only off restores the entry colour even after an earlier call set it to
    // the button colour.
    palette.setColor(QPalette::Base, readOnly ? standard.color(QPalette::Button) : standard.color(QPalette::Base));
    e->setPalette(palette);
  }
}

// Flips every control between the stopped set (fields editable, Start and Browse on) and the
// running set (Stop, Pause and Reset on), and puts the pause tool button back to its unchecked
// Pause state.
void MainWindow::SetRunningState(bool running) {
  SetEditsReadOnly(running);
  ui_->ButtonBrowse->setEnabled(!running);
  ui_->startAction->setEnabled(!running);
  ui_->startToolButton->setEnabled(!running);
  ui_->ButtonStart->setEnabled(!running);
  // Only while stopped is Start the default button, so Enter in a field starts a run then and does
  // nothing during one.
  ui_->ButtonStart->setDefault(!running);
  ui_->stopAction->setEnabled(running);
  ui_->stopToolButton->setEnabled(running);
  ui_->ButtonStop->setEnabled(running);
  ui_->pauseAction->setEnabled(running);
  ui_->pauseToolButton->setEnabled(running);
  ui_->ButtonPause->setEnabled(running);
  // Resume is off in both states, since a run starts unpaused; only ShowPaused turns it on.
  ui_->resumeAction->setEnabled(false);
  ui_->ButtonResume->setEnabled(false);
  SetHint(ui_->pauseToolButton, QStringLiteral("Pause|") + ui_->pauseAction->statusTip());
  ui_->pauseToolButton->setChecked(false);
  ui_->resetAction->setEnabled(running);
  statusPanels_[2]->setText(running ? QStringLiteral("Started") : QStringLiteral("Stopped"));
  // CurrentOptions reads hex-only, the connection options and the Host rewrite when a run starts,
  // so they are locked while one runs.
  ui_->hexOnlyAction->setEnabled(!running);
  connectionOptionsAction_->setEnabled(!running);
  rewriteHostAction_->setEnabled(!running);
  // The relay sets its own Started flag after this; read-only fields change what may be edited.
  RequestIdleUpdate();
}

// The pause tool button stays enabled in both states and is checked while paused; its hint names
// what a click will do next, Resume or Pause.
void MainWindow::ShowPaused(bool paused) {
  ui_->pauseAction->setEnabled(!paused);
  ui_->ButtonPause->setEnabled(!paused);
  ui_->resumeAction->setEnabled(paused);
  ui_->ButtonResume->setEnabled(paused);
  statusPanels_[2]->setText(paused ? QStringLiteral("Paused") : QStringLiteral("Started"));
  ui_->pauseToolButton->setChecked(paused);
  SetHint(ui_->pauseToolButton, paused ? QStringLiteral("Resume|") + ui_->resumeAction->statusTip()
                                        : QStringLiteral("Pause|") + ui_->pauseAction->statusTip());
}

// A counter that is not in the switch leaves label null, and nothing is shown.
void MainWindow::ShowCount(engine::Counter counter, std::int64_t value) {
  QLabel* label = nullptr;
  switch (counter) {
    case engine::Counter::Connections: label = ui_->LabelConns; break;
    case engine::Counter::ClientToServerTotal: label = ui_->LabelCSTrans; break;
    case engine::Counter::ClientToServerBuffered: label = ui_->LabelCSBuf; break;
    case engine::Counter::ServerToClientTotal: label = ui_->LabelSCTrans; break;
    case engine::Counter::ServerToClientBuffered: label = ui_->LabelSCBuf; break;
  }
  if (label != nullptr) label->setText(QString::fromStdString(log::FormatCount(value)));
}

void MainWindow::ShowLocalAddress(const std::string& address) {
  statusPanels_[1]->setText(QString::fromStdString(address));
}

void MainWindow::ShowLongHint(const QString& hint) { statusPanels_[0]->setText(LongHint(hint)); }

// Rounds bufferSize_ up to the nearest menu size and checks that item, so the stored size always
// matches a check mark: 100000 becomes 131072, 0 becomes 32768, anything above 524288 becomes
// 2097152, and any negative value becomes -1, unlimited.
void MainWindow::ShowBufferSize() {
  if (bufferSize_ < 0) {
    bufferSize_ = -1;
    ui_->sizeUnlimitedAction->setChecked(true);
  } else if (bufferSize_ <= 32768) {
    bufferSize_ = 32768;
    ui_->size32KBAction->setChecked(true);
  } else if (bufferSize_ <= 131072) {
    bufferSize_ = 131072;
    ui_->size128KBAction->setChecked(true);
  } else if (bufferSize_ <= 524288) {
    bufferSize_ = 524288;
    ui_->size512KBAction->setChecked(true);
  } else {
    bufferSize_ = 2097152;
    ui_->size2MBAction->setChecked(true);
  }
}

void MainWindow::ShowDetailLevel() {
  // The level itself is left as it is: anything above 2 acts as High.
  switch (relay_->DetailLevel()) {
    case 0:
      ui_->detailLowAction->setChecked(true);
      break;
    case 1:
      ui_->detailMediumAction->setChecked(true);
      break;
    default:
      ui_->detailHighAction->setChecked(true);
      break;
  }
}

}  // namespace tapline::shell
