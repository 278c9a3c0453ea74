// MainWindow's Tools menu items beyond the log buffer's: the Connection Options dialog (listening address,
// connect timeout, TLS, capture file) and the Host rewrite's switch, and the status bar's word on TLS.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>

#include "shell/connection_options.h"
#include "shell/main_window.h"
#include "ui_main_window.h"

namespace tapline::shell {

// Appends a separator and two items to the Tools menu, then adds the TLS panel to the right of the
// status bar.
void MainWindow::SetUpToolsItems() {
  ui_->toolsMenu->addSeparator();
  connectionOptionsAction_ = ui_->toolsMenu->addAction(QStringLiteral("&Connection Options..."));
  connectionOptionsAction_->setObjectName(QStringLiteral("connectionOptionsAction"));
  connectionOptionsAction_->setStatusTip(QStringLiteral("Listening address, connect timeout, TLS on either side and the capture file"));
  connect(connectionOptionsAction_, &QAction::triggered, this, &MainWindow::ConnectionOptionsCommand);
  rewriteHostAction_ = ui_->toolsMenu->addAction(QStringLiteral("&Rewrite Host Header"));
  rewriteHostAction_->setObjectName(QStringLiteral("rewriteHostAction"));
  rewriteHostAction_->setCheckable(true);
  // The check is set before toggled is connected, so it does not call SetRewriteHost;
  // connection_.keepHost keeps its starting value until the user toggles the item.
  rewriteHostAction_->setChecked(true);
  rewriteHostAction_->setStatusTip(QStringLiteral("Name the remote host and port in the Host line of HTTP requests"));
  connect(rewriteHostAction_, &QAction::toggled, this, &MainWindow::SetRewriteHost);

  // Hidden until ShowTls gives it text.
  tlsPanel_ = new QLabel(ui_->statusBar);
  tlsPanel_->setObjectName(QStringLiteral("StatusPanelTls"));
  tlsPanel_->setFrameShape(QFrame::Panel);
  tlsPanel_->setFrameShadow(QFrame::Sunken);
  ui_->statusBar->addPermanentWidget(tlsPanel_);
  tlsPanel_->hide();
}

// connection_ is written back only on OK; Cancel leaves every option as it was.
void MainWindow::ConnectionOptionsCommand() {
  ConnectionOptionsDialog dialog(this);
  dialog.Load(connection_);
  if (dialog.exec() != QDialog::Accepted) return;
  dialog.Store(connection_);
  ShowTls();
}

// A checked item means rewrite, which is stored inverted as keepHost.
void MainWindow::SetRewriteHost(bool on) { connection_.keepHost = !on; }

void MainWindow::ShowTls() {
  const platform::TlsSettings& tls = connection_.tls;
  QString text = tls.toRemote && tls.forClients ? QStringLiteral("TLS both sides")
                 : tls.toRemote                 ? QStringLiteral("TLS to remote")
                 : tls.forClients               ? QStringLiteral("TLS for clients")
                                                : QString();
  tlsPanel_->setText(text);
  // Neither TLS flag gives empty text, and the panel is hidden.
  tlsPanel_->setVisible(!text.isEmpty());
}

}  // namespace tapline::shell
