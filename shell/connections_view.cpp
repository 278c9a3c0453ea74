/*
 * Builds the Connections tab: a vertical splitter with the connection list above the pane of the
 * selected connection, both reading the store this widget owns. The list shows a ConnectionTable
 * through a sort proxy, so view rows are mapped to model rows before a connection number is asked
 * for. A 250 ms timer calls Refresh while the tab is visible; Refresh brings the model up to the
 * store, keeps the selection on its connection across a reset, and lets the pane append what is
 * new. A new selection makes the pane start over.
 */
#include "shell/connections_view.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QVBoxLayout>
#include <cstring>

#include "http/har_writer.h"

#include "shell/connection_table.h"
#include "shell/conversation_pane.h"

namespace tapline::shell {

namespace {

// The list and the pane look at the store this often at most, however fast the traffic.
constexpr int kRefreshMilliseconds = 250;

}  // namespace

ConnectionsView::ConnectionsView(QWidget* parent) : QSplitter(Qt::Vertical, parent) {
  setObjectName(QStringLiteral("ConnectionsView"));
  table_ = new ConnectionTable(store_, this);
  sorted_ = new QSortFilterProxyModel(this);
  sorted_->setSourceModel(table_);
  // The proxy sorts on the raw SortRole values, so numbers, times and byte counts compare as
  // numbers.
  sorted_->setSortRole(ConnectionTable::SortRole);
  // Dynamic sorting re-sorts as refreshes insert rows or change cells.
  sorted_->setDynamicSortFilter(true);
  auto* top = new QWidget(this);
  auto* topLayout = new QVBoxLayout(top);
  topLayout->setContentsMargins(0, 0, 0, 0);
  auto* bar = new QHBoxLayout;
  auto* saveHar = new QPushButton(QStringLiteral("Save as HAR\u2026"), top);
  saveHar->setObjectName(QStringLiteral("ConnectionsSaveHar"));
  saveHar->setToolTip(QStringLiteral("Save the HTTP exchanges of the connections listed as a HAR file"));
  bar->addStretch(1);
  bar->addWidget(saveHar);
  topLayout->addLayout(bar);
  list_ = new QTableView(top);
  topLayout->addWidget(list_, 1);
  list_->setObjectName(QStringLiteral("ConnectionList"));
  list_->setModel(sorted_);
  list_->setSortingEnabled(true);
  list_->sortByColumn(ConnectionTable::Number, Qt::AscendingOrder);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setAlternatingRowColors(true);
  list_->setWordWrap(false);
  list_->verticalHeader()->hide();
  list_->verticalHeader()->setDefaultSectionSize(list_->fontMetrics().height() + 4);
  list_->horizontalHeader()->setStretchLastSection(true);
  const int digit = list_->fontMetrics().horizontalAdvance(QLatin1Char('0'));
  // Widths are in digit widths for the first ten columns; the eleventh, Requests, takes the rest
  // as the stretched last section.
  const int widths[] = {5, 17, 17, 11, 13, 9, 10, 10, 9, 30};
  for (int column = 0; column < 10; ++column) list_->setColumnWidth(column, digit * widths[column]);
  pane_ = new ConversationPane(store_, this);
  addWidget(top);
  addWidget(pane_);
  setStretchFactor(0, 2);
  setStretchFactor(1, 3);
  // Zero minimum heights let the splitter squeeze either side away.
  list_->setMinimumHeight(0);
  top->setMinimumHeight(0);
  pane_->setMinimumHeight(0);

  connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ConnectionsView::Selected);
  refresh_.setInterval(kRefreshMilliseconds);
  connect(&refresh_, &QTimer::timeout, this, &ConnectionsView::Tick);
  refresh_.start();
  connect(saveHar, &QPushButton::clicked, this, &ConnectionsView::SaveHarDialog);
}

void ConnectionsView::SetTls(const QString& tls) {
  table_->SetTls(tls);
  https_ = tls == QStringLiteral("both") || tls == QStringLiteral("clients");
}

// Once a write fails, the remaining exchanges are skipped but Close still runs; the failure code
// is turned into text by strerror.
bool ConnectionsView::SaveHar(const QString& path, QString& error) const {
  http::HarWriter writer;
  int failed = writer.Create(path.toLocal8Bit().toStdString(), TAPLINE_VERSION, https_ ? "https" : "http");
  for (const auto& [number, c] : store_.All()) {
    for (const http::Exchange& x : c.exchanges) {
      if (failed == 0) failed = writer.Append(x);
    }
  }
  writer.Close();
  if (failed != 0) error = path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(failed));
  return failed == 0;
}

void ConnectionsView::SaveHarDialog() {
  QFileDialog dialog(this, QStringLiteral("Save as HAR"));
  dialog.setObjectName(QStringLiteral("ConnectionsSaveHarDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setOptions(QFileDialog::DontUseNativeDialog);
  dialog.setNameFilters({QStringLiteral("HAR files (*.har)"), QStringLiteral("All files (*)")});
  dialog.setDefaultSuffix(QStringLiteral("har"));
  dialog.selectFile(QStringLiteral("connections.har"));
  // Cancel, or no file chosen, writes nothing.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  QString error;
  if (!SaveHar(dialog.selectedFiles().first(), error)) {
    QMessageBox::warning(this, QStringLiteral("Tapline"), QStringLiteral("Could not save: ") + error);
  }
}

// Refreshes at once, even with the tab hidden, instead of waiting for the timer.
void ConnectionsView::ClearAll() {
  store_.Clear();
  Refresh();
}

void ConnectionsView::Tick() {
  // Hidden, the list costs nothing; it catches up when shown again.
  if (isVisible()) Refresh();
}

void ConnectionsView::Refresh() {
  // Read before the model refresh, since a reset drops the selection that named this connection.
  const std::int32_t shown = pane_->Shown();
  if (table_->Refresh()) {
    // Laid out anew: the selection follows its connection if that is still kept.
    const int row = table_->RowOf(shown);
    if (row >= 0) {
      // Blocked so the reselection does not reach Selected and make the pane start over; the pane
      // keeps its text and Follow adds what is new.
      QSignalBlocker quiet(list_->selectionModel());
      // The model row is mapped through the proxy to the row the view has sorted it to.
      list_->selectRow(sorted_->mapFromSource(table_->index(row, 0)).row());
    }
  }
  pane_->Follow();
}

void ConnectionsView::Selected() {
  const QModelIndexList rows = list_->selectionModel()->selectedRows();
  const std::int32_t number = rows.isEmpty() ? -1 : table_->NumberAt(sorted_->mapToSource(rows.first()).row());
  // An empty selection gives -1, the pane's number for none; picking the connection already shown
  // does not redraw it.
  if (number != pane_->Shown()) pane_->Show(number);
}

}  // namespace tapline::shell
