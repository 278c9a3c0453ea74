// MainWindow's network conditions: Tools > Network Conditions, which applies them at once (to a run's
// connections too, through Relay::SetConditions) and for the next start, and the status bar's word on them.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>

#include "shell/main_window.h"
#include "shell/network_conditions_dialog.h"
#include "ui_main_window.h"

namespace tapline::shell {

void MainWindow::SetUpConditionsItems() {
  networkConditionsAction_ = new QAction(QStringLiteral("&Network Conditions..."), this);
  networkConditionsAction_->setObjectName(QStringLiteral("networkConditionsAction"));
  networkConditionsAction_->setStatusTip(
      QStringLiteral("Delay, jitter, rate, slices and cuts toward the server and toward the client, also during a run"));
  // Beside the Connection Options, before the Host rewrite's switch.
  ui_->toolsMenu->insertAction(rewriteHostAction_, networkConditionsAction_);
  ConnectCommand(networkConditionsAction_, &QAction::triggered, &MainWindow::NetworkConditionsCommand);

  conditionsPanel_ = new QLabel(ui_->statusBar);
  conditionsPanel_->setObjectName(QStringLiteral("StatusPanelConditions"));
  conditionsPanel_->setFrameShape(QFrame::Panel);
  conditionsPanel_->setFrameShadow(QFrame::Sunken);
  ui_->statusBar->addPermanentWidget(conditionsPanel_);
  conditionsPanel_->hide();
}

void MainWindow::NetworkConditionsCommand() {
  NetworkConditionsDialog dialog(this);
  dialog.Load(connection_.conditions);
  if (dialog.exec() != QDialog::Accepted) return;
  ApplyConditions(dialog.Conditions());
}

void MainWindow::ApplyConditions(const engine::NetConditions& conditions) {
  connection_.conditions = conditions;
  // During a run the relay logs the new conditions and its connections follow them; before a start it
  // only keeps them (the start takes CurrentOptions' conditions, the same).
  relay_->SetConditions(conditions);
  ShowConditions();
}

void MainWindow::ShowConditions() {
  const engine::NetConditions& conditions = connection_.conditions;
  conditionsPanel_->setText(conditions.Any() ? QStringLiteral("Conditions on") : QString());
  conditionsPanel_->setToolTip(QString::fromStdString(engine::DescribeConditions(conditions)));
  conditionsPanel_->setVisible(conditions.Any());
}

}  // namespace tapline::shell
