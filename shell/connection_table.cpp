/*
 * Mirrors a conversation store as a table model whose rows are connection numbers, kept in
 * ascending order. Refresh compares the store's version and removal counters with the ones it last
 * saw. A removal or a shrink resets the whole model; growth appends rows for the numbers above the
 * last one; either way every cell is then marked changed so live values repaint. Cells are not
 * cached: data looks each row's connection up in the store on every call, giving raw values under
 * SortRole for the sort proxy and text otherwise.
 */
#include "shell/connection_table.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>
#include <chrono>

#include "log/exchange_text.h"

namespace tapline::shell {

namespace {

qint64 Millis(log::TimePoint at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// Formatted with the C locale, so the digits do not depend on the user's locale.
QString Bytes(std::int64_t n) { return QLocale::c().toString(static_cast<qlonglong>(n)); }

// An HTTP connection's requests, the newest last; the tool tip lists them one a line.
constexpr std::size_t kRequestsListed = 40;
// Only the newest 40 exchanges are named: with 100 exchanges, from is 60, so the text starts "60
// requests before" and then lists exchanges 60 to 99. The comparison keeps the unsigned
// subtraction from wrapping when there are 40 or fewer. The WebSocket count adds the messages let
// go to those kept.
QString RequestsText(const log::Conversation& c, bool lines) {
  QStringList words;
  const std::size_t n = c.exchanges.size();
  const std::size_t from = n > kRequestsListed ? n - kRequestsListed : 0;
  if (from > 0) words << QStringLiteral("%1 requests before").arg(from);
  for (std::size_t i = from; i < n; ++i) words << QString::fromStdString(log::ExchangeSummary(c.exchanges[i]));
  if (!c.messages.empty() || c.messagesLetGo > 0) {
    words << QStringLiteral("%1 WebSocket messages").arg(c.messagesLetGo + c.messages.size());
  }
  return words.join(lines ? QStringLiteral("\n") : QStringLiteral("; "));
}

}  // namespace

ConnectionTable::ConnectionTable(const log::ConversationStore& store, QObject* parent)
    : QAbstractTableModel(parent), store_(store) {}

// Returns true only on a full reset; appending rows or updating cells keeps every row where it
// was, so a selection survives.
bool ConnectionTable::Refresh() {
  if (store_.Version() == version_) return false;
  version_ = store_.Version();
  const auto& all = store_.All();
  // A removal, or a store holding fewer connections than there are rows, may have taken rows from
  // anywhere, so no row position can be kept and the model is laid out anew.
  if (store_.Removals() != removals_ || all.size() < numbers_.size()) {
    removals_ = store_.Removals();
    beginResetModel();
    numbers_.clear();
    numbers_.reserve(all.size());
    // The store is walked in key order, so numbers_ ends up ascending, which the binary search in
    // RowOf relies on.
    for (const auto& [number, c] : all) numbers_.push_back(number);
    endResetModel();
    return true;
  }
  // Numbers only grow within a run: what is new comes after the rows there are.
  if (all.size() > numbers_.size()) {
    const std::int32_t last = numbers_.empty() ? 0 : numbers_.back();
    // With rows {1, 2, 3} and a store holding 1 to 5, upper_bound(3) points at 4, so first is 3
    // and count is 2, and rows 3 and 4 are inserted.
    auto from = all.upper_bound(last);
    const int first = static_cast<int>(numbers_.size());
    const int count = static_cast<int>(std::distance(from, all.end()));
    beginInsertRows(QModelIndex(), first, first + count - 1);
    for (auto it = from; it != all.end(); ++it) numbers_.push_back(it->first);
    endInsertRows();
  }
  // Durations, byte counts and states change without any row moving, so all cells are reported
  // changed on each refresh that saw a new version.
  if (!numbers_.empty()) emit dataChanged(index(0, 0), index(static_cast<int>(numbers_.size()) - 1, ColumnCount - 1));
  return false;
}

std::int32_t ConnectionTable::NumberAt(int row) const {
  return row >= 0 && row < static_cast<int>(numbers_.size()) ? numbers_[static_cast<std::size_t>(row)] : -1;
}

// Binary search over the ascending numbers; -1 when the number has no row.
int ConnectionTable::RowOf(std::int32_t number) const {
  auto it = std::lower_bound(numbers_.begin(), numbers_.end(), number);
  return it != numbers_.end() && *it == number ? static_cast<int>(it - numbers_.begin()) : -1;
}

int ConnectionTable::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(numbers_.size());
}

int ConnectionTable::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant ConnectionTable::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // The names must stay in the order of the Column enum, which indexes them.
  static const char* const kNames[] = {"#",          "Client",    "Remote", "State", "Start", "Duration",
                                       "To server", "To client", "TLS",    "First line", "Requests"};
  return section >= 0 && section < ColumnCount ? QString::fromLatin1(kNames[section]) : QVariant();
}

QVariant ConnectionTable::data(const QModelIndex& index, int role) const {
  if (!index.isValid() ||
      (role != Qt::DisplayRole && role != SortRole && role != Qt::TextAlignmentRole && role != Qt::ToolTipRole)) {
    return {};
  }
  // The store may have let the connection go since the last refresh: its row then shows nothing.
  const log::Conversation* c = store_.Find(NumberAt(index.row()));
  if (c == nullptr) return {};
  const auto column = static_cast<Column>(index.column());
  if (role == Qt::TextAlignmentRole) {
    bool number = column == Number || column == Duration || column == ToServer || column == ToClient;
    return QVariant::fromValue(Qt::Alignment((number ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
  }
  if (role == Qt::ToolTipRole) {
    // Every request of the connection, a line each.
    if (column == Requests) return RequestsText(*c, true);
    // A connection that a network condition ended or stalled: the state says which, the tip what the log said.
    if (column != State || c->conditionText.empty()) return {};
    return QString::fromStdString(c->conditionText);
  }
  const bool sort = role == SortRole;
  // Only an ended or failed connection is measured to its close time.
  const bool over = c->state == log::ConversationState::Ended || c->state == log::ConversationState::Failed;
  switch (column) {
    // Under SortRole the number stays an integer, so connection 10 sorts after 9 rather than
    // before it as text would.
    case Number: return sort ? QVariant(c->number) : QVariant(QString::number(c->number));
    case Client: return QString::fromStdString(c->client.ToString());
    case Remote: return QString::fromStdString(c->serverKnown ? c->server.ToString() : c->remote);
    case State:
      // A network condition word, when there is one, replaces the state name.
      if (!c->conditionWord.empty()) return QString::fromStdString(c->conditionWord);
      return QString::fromLatin1(log::StateName(c->state));
    case Start: {
      const qint64 at = Millis(c->opened);
      if (sort) return at;
      return QDateTime::fromMSecsSinceEpoch(at).toString(QStringLiteral("HH:mm:ss.zzz"));
    }
    case Duration: {
      // A connection still going is measured to now, as of the last refresh.
      const qint64 end = over ? Millis(c->closed) : QDateTime::currentMSecsSinceEpoch();
      const qint64 ms = std::max<qint64>(0, end - Millis(c->opened));
      if (sort) return ms;
      // Seconds with one truncated tenth: 12345 ms gives 12 and 3, shown as "12.3 s".
      return QStringLiteral("%1.%2 s").arg(ms / 1000).arg(ms % 1000 / 100);
    }
    // bytes[0] feeds the to-server column and bytes[1] the to-client one.
    case ToServer: return sort ? QVariant(static_cast<qlonglong>(c->bytes[0])) : QVariant(Bytes(c->bytes[0]));
    case ToClient: return sort ? QVariant(static_cast<qlonglong>(c->bytes[1])) : QVariant(Bytes(c->bytes[1]));
    case Tls: return tls_;
    case FirstLine: return QString::fromUtf8(c->firstLine.data(), static_cast<qsizetype>(c->firstLine.size()));
    case Requests:
      // Sorting goes by the number of exchanges kept, not by the text.
      return sort ? QVariant(static_cast<qulonglong>(c->exchanges.size())) : QVariant(RequestsText(*c, false));
    case ColumnCount: break;
  }
  return {};
}

}  // namespace tapline::shell
