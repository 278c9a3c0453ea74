// MainWindow: the commands (relay controls, edit commands, log buffer options, find, Browse, help, home
// page, About), the pop-up menu's enabling and the idle-time enabling of the edit commands.
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QStandardPaths>
#include <QToolButton>
#include <QUrl>
#include <cmath>
#include <exception>

#include "log/log_view.h"
#include "shell/about_dialog.h"
#include "engine/command_line.h"
#include "shell/log_view_widget.h"
#include "shell/main_window.h"
#include "shell/connections_view.h"
#include "shell/find_bar.h"
#include "ui_main_window.h"

namespace tapline::shell {

void MainWindow::ShowError(const QString& message) {
  QMessageBox box(QMessageBox::Critical, QApplication::applicationName(),
                  QString::fromStdString(WithFullStop(message.toStdString())), QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);  // a file name such as "<b>.pcapng" is shown as it is
  box.exec();
}

void MainWindow::RunCommand(void (MainWindow::*command)()) {
  try {
    (this->*command)();
  } catch (const std::exception& e) {
    // Whatever a command raises is shown like the start's own messages, and the window goes on.
    ShowError(QString::fromLocal8Bit(e.what()));
  }
  RequestIdleUpdate();
}

void MainWindow::StartCommand() {
  try {
    const engine::RelayOptions options = CurrentOptions();
    connections_->SetTls(options.tls.toRemote && options.tls.forClients ? QStringLiteral("both")
                         : options.tls.toRemote                           ? QStringLiteral("to server")
                         : options.tls.forClients                         ? QStringLiteral("clients")
                                                                          : QString());
    relay_->StartRelay(options);
  } catch (const engine::ValidationError& e) {
    if (QLineEdit* field = FieldEdit(e.field())) field->setFocus();
    ShowError(QString::fromLocal8Bit(e.what()));
  }
}

void MainWindow::StopCommand() { relay_->StopByUser(true); }

void MainWindow::PauseCommand() {
  if (!relay_->Started()) return;
  relay_->Pause();
  ShowPaused(true);
}

void MainWindow::ResumeCommand() {
  if (!relay_->Started()) return;
  relay_->Resume();
  ShowPaused(false);
}

void MainWindow::PauseButtonCommand() {
  if (relay_->Paused()) {
    ResumeCommand();
  } else {
    PauseCommand();
  }
}

void MainWindow::ResetCommand() { relay_->Reset(); }

void MainWindow::ExitCommand() { close(); }

QLineEdit* MainWindow::FocusedEdit() const {
  QWidget* focus = focusWidget();
  for (QLineEdit* e : {ui_->EditRemoteHost, ui_->EditRemotePort, ui_->EditLocalPort, ui_->EditLogFile}) {
    if (focus == e) return e;
  }
  return nullptr;
}

// The edit commands act on the focused entry field. Without one they act on the log view, which only
// copies and selects: Undo, Cut and Paste are disabled then, and should one come all the same it selects
// all, as Select All does.
void MainWindow::UndoCommand() {
  if (QLineEdit* edit = FocusedEdit()) {
    edit->undo();
  } else {
    ui_->logView->SelectAllText();
  }
}

void MainWindow::CutCommand() {
  if (QLineEdit* edit = FocusedEdit()) {
    edit->cut();
  } else {
    ui_->logView->SelectAllText();
  }
}

void MainWindow::CopyCommand() {
  if (QLineEdit* edit = FocusedEdit()) {
    edit->copy();
  } else {
    ui_->logView->copy();
  }
}

void MainWindow::PasteCommand() {
  if (QLineEdit* edit = FocusedEdit()) {
    edit->paste();
  } else {
    ui_->logView->SelectAllText();
  }
}

void MainWindow::SelectAllCommand() {
  if (QLineEdit* edit = FocusedEdit()) {
    edit->selectAll();
  } else {
    ui_->logView->SelectAllText();
  }
}

void MainWindow::CopyLogCommand() { ui_->logView->copy(); }

void MainWindow::SelectAllLogCommand() { ui_->logView->SelectAllText(); }

void MainWindow::ClearCommand() { relay_->Clear(); }

void MainWindow::SetBufferSize(std::int32_t size) {
  std::int32_t old = bufferSize_;
  bufferSize_ = size;
  if (bufferSize_ >= 0 && (old == -1 || old > bufferSize_)) {
    log::TrimLogBuffer(*this, 0);
    ui_->logView->ApplyPendingRemoval();
  }
  ShowBufferSize();
}

void MainWindow::Size32KBCommand() { SetBufferSize(32768); }
void MainWindow::Size128KBCommand() { SetBufferSize(131072); }
void MainWindow::Size512KBCommand() { SetBufferSize(524288); }
void MainWindow::Size2MBCommand() { SetBufferSize(2097152); }
void MainWindow::SizeUnlimitedCommand() { SetBufferSize(-1); }

void MainWindow::SetDetailLevel(std::uint32_t level) {
  relay_->SetDetailLevel(level);
  ShowDetailLevel();
}

void MainWindow::DetailLowCommand() { SetDetailLevel(0); }
void MainWindow::DetailMediumCommand() { SetDetailLevel(1); }
void MainWindow::DetailHighCommand() { SetDetailLevel(2); }

void MainWindow::FindCommand() { findBar_->Open(); }
void MainWindow::FindNextCommand() { findBar_->FindNext(false); }
void MainWindow::FindPreviousCommand() { findBar_->FindNext(true); }

void MainWindow::HexOnlyCommand() {
  relay_->SetHexOnly(!relay_->HexOnly());
  ui_->hexOnlyAction->setChecked(relay_->HexOnly());
}

void MainWindow::WrapCommand() {
  bool on = !ui_->logView->Wrap();
  ui_->logView->SetWrap(on);
  ScrollToEnd();
  ui_->wrapAction->setChecked(on);
}

void MainWindow::Browse() {
  ui_->EditLogFile->setFocus();
  QFileDialog dialog(this, QStringLiteral("Browse"));
  dialog.setObjectName(QStringLiteral("BrowseDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Qt's own dialog everywhere, so that the filters, the default extension and the options behave the
  // same on every desktop. No overwrite question: the log file is only made when a relay run starts.
  dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
  dialog.setNameFilters({QStringLiteral("Web Pages (*.htm *.html)"), QStringLiteral("Text Files (*.txt)"),
                         QStringLiteral("All Files (*)")});
  dialog.selectNameFilter(QStringLiteral("Web Pages (*.htm *.html)"));
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  QString current = ui_->EditLogFile->text();
  if (!current.isEmpty()) {
    dialog.selectFile(current);
  } else {
    QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty()) {
      QString folder = documents + QStringLiteral("/Tapline");
      // Only one new folder is made: the documents folder itself must exist.
      if (QFileInfo(folder).isDir() || (QFileInfo(documents).isDir() && QDir().mkdir(folder))) {
        dialog.setDirectory(folder);
      }
    }
  }
  if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
    ui_->EditLogFile->setText(QDir::toNativeSeparators(dialog.selectedFiles().constFirst()));
  }
}

void MainWindow::Contents() {
  // The help page: in the installation folder (the program's own folder unless the machine-wide
  // settings name another; the build folder has a copy there), else where Linux programs keep theirs,
  // beside the installed program's prefix and in the data folders of the desktop.
  QStringList tried;
  auto add = [&tried](const QString& path) {
    const QString clean = QDir::cleanPath(path);
    if (!tried.contains(clean)) tried.append(clean);
  };
  add(installDir_ + QStringLiteral("/tapline.html"));
  const QString prefix = QCoreApplication::applicationDirPath() + QStringLiteral("/..");
  add(prefix + QStringLiteral("/share/doc/tapline/tapline.html"));
  add(prefix + QStringLiteral("/share/tapline/tapline.html"));
  for (const QString& data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
    add(data + QStringLiteral("/doc/tapline/tapline.html"));
    add(data + QStringLiteral("/tapline/tapline.html"));
  }
  for (const QString& page : tried) {
    if (!QFileInfo(page).isFile()) continue;
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(page))) {
      QMessageBox::warning(this, QApplication::applicationName(),
                           QStringLiteral("The help page could not be opened: no web browser or viewer took\n%1")
                               .arg(page));
    }
    return;
  }
  QMessageBox::warning(this, QApplication::applicationName(),
                       QStringLiteral("The help page could not be found. Looked for:\n%1").arg(tried.join(u'\n')));
}

void MainWindow::OpenHomePageOrSay() {
  if (!OpenHomePage()) {
    QMessageBox::warning(this, QApplication::applicationName(),
                         QStringLiteral("The home page could not be opened: no web browser took\n%1")
                             .arg(QString::fromLatin1(HomePageAddress)));
  }
}

void MainWindow::FitToFont() {
  // The status bar's panels are 341, 88 and 100 pixels wide in the design, made for a dotted address
  // in the second. With a larger font the address and state panels grow by the factor the address
  // needs, and the hint panel gives up what they took, so the bar keeps its width while it can.
  QLabel* address = statusPanels_[1];
  const QFontMetrics metrics(address->font());
  const int needed = metrics.horizontalAdvance(QStringLiteral("255.255.255.255")) + 2 * address->frameWidth() +
                     address->margin() * 2 + 8;
  const double scale = std::max(1.0, needed / 88.0);
  const int addressWidth = static_cast<int>(std::lround(88 * scale));
  const int stateWidth = static_cast<int>(std::lround(100 * scale));
  const int hintWidth = std::max(341 - (addressWidth - 88) - (stateWidth - 100), 240);
  statusPanels_[0]->setFixedWidth(hintWidth);
  statusPanels_[1]->setFixedWidth(addressWidth);
  statusPanels_[2]->setFixedWidth(stateWidth);
  // The parameters panel is 155 pixels high in the design, or as high as its contents need.
  QWidget* panel = ui_->PanelParameters;
  panel->setMinimumHeight(0);
  panel->setMaximumHeight(QWIDGETSIZE_MAX);
  panel->setFixedHeight(std::max(155, panel->layout()->sizeHint().height()));
}

void MainWindow::About() {
  AboutDialog box(this);
  box.exec();
}

void MainWindow::OnPopup() {
  ui_->logViewCopyAction->setEnabled(ui_->logView->SelectionLength() > 0);
  ui_->logViewSelectAllAction->setEnabled(ui_->logView->CharacterCount() > 0);
}

void MainWindow::RequestIdleUpdate() {
  if (!idleTimer_.isActive()) idleTimer_.start();
}

void MainWindow::IdleUpdate() {
  if (autoStart_ == 1 && isVisible()) {
    autoStart_ = -1;
    StartCommand();
  }
  UpdateEditCommands();
}

void MainWindow::UpdateEditCommands() {
  bool target = false;
  bool readOnly = true;
  int selection = 0;
  int length = 0;
  if (QLineEdit* edit = FocusedEdit()) {
    target = true;
    readOnly = edit->isReadOnly();
    selection = static_cast<int>(edit->selectedText().size());
    length = static_cast<int>(edit->text().size());
    ui_->undoAction->setEnabled(edit->isUndoAvailable() && !readOnly);
  } else {
    ui_->undoAction->setEnabled(false);
    if (focusWidget() == ui_->logView) {
      target = true;
      selection = ui_->logView->SelectionLength();
      length = ui_->logView->CharacterCount();
    }
  }
  const bool cut = target && !readOnly && selection > 0;
  const bool copy = target && selection > 0;
  const bool paste = target && !readOnly && clipboardText_;
  const bool selectAll = target && length != selection;
  ui_->cutAction->setEnabled(cut);
  ui_->copyAction->setEnabled(copy);
  ui_->pasteAction->setEnabled(paste);
  ui_->selectAllAction->setEnabled(selectAll);
  ui_->cutToolButton->setEnabled(cut);
  ui_->copyToolButton->setEnabled(copy);
  ui_->pasteToolButton->setEnabled(paste);
}

}  // namespace tapline::shell
