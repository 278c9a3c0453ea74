/*
 * Builds the find bar's controls and wires them to a LogViewWidget so that typing, Enter, the
 * arrow buttons and F3-style calls all go through FindNext. FindNext lays in any waiting text and
 * applies pending line removals before searching from the caret, then wraps around from the
 * document's edge. FindShown skips matches in lines the filter hides, and UpdateCount recounts the
 * matches in the visible lines after each search, case toggle or filter change. The filter combo
 * and socket box map onto the view's SetFilter, and Close always resets the filter to every line.
 */
#include "shell/find_bar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>

#include "shell/log_view_widget.h"

namespace tapline::shell {

FindBar::FindBar(LogViewWidget* view, QWidget* parent) : QWidget(parent), view_(view) {
  setObjectName(QStringLiteral("FindBar"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 2, 0, 4);
  layout->setSpacing(4);

  // No Alt keys here: the window's own ones keep one target each.
  auto* label = new QLabel(QStringLiteral("Find:"), this);
  text_ = new QLineEdit(this);
  text_->setObjectName(QStringLiteral("FindText"));
  text_->setClearButtonEnabled(true);
  text_->setToolTip(QStringLiteral("Enter: next match; Shift+Enter: previous; Esc: close"));
  label->setBuddy(text_);
  previous_ = new QToolButton(this);
  previous_->setObjectName(QStringLiteral("FindPrevious"));
  previous_->setArrowType(Qt::UpArrow);
  previous_->setToolTip(QStringLiteral("Previous match (Shift+F3)"));
  next_ = new QToolButton(this);
  next_->setObjectName(QStringLiteral("FindNext"));
  next_->setArrowType(Qt::DownArrow);
  next_->setToolTip(QStringLiteral("Next match (F3)"));
  case_ = new QCheckBox(QStringLiteral("Case"), this);
  case_->setToolTip(QStringLiteral("Match case"));
  case_->setObjectName(QStringLiteral("FindCase"));
  count_ = new QLabel(this);
  count_->setObjectName(QStringLiteral("FindCount"));
  // The bar fits the window's design width at the fonts of today's desktops: the text takes what is
  // left, the others no more than they need.
  text_->setMinimumWidth(text_->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 10);
  // The label is at least as wide as "00 of 00"; Ignored lets a longer text such as "12 of 345,
  // wrapped" not widen the bar, sharing spare width with the text field since both have stretch 1.
  count_->setMinimumWidth(count_->fontMetrics().horizontalAdvance(QStringLiteral("00 of 00")));
  count_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  filter_ = new QComboBox(this);
  filter_->setObjectName(QStringLiteral("FilterMode"));
  filter_->addItem(QStringLiteral("All lines"));
  filter_->addItem(QStringLiteral("No data"));
  filter_->addItem(QStringLiteral("Connection"));
  filter_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  filter_->setMinimumContentsLength(10);
  filter_->setToolTip(QStringLiteral(
      "Show every line, hide the data lines, or show only the lines of the connection whose number is "
      "given beside"));
  socket_ = new QSpinBox(this);
  socket_->setObjectName(QStringLiteral("FilterSocket"));
  // Socket numbers start at 1; the fixed width below fits seven digits, the largest the range
  // allows.
  socket_->setRange(1, 9999999);
  socket_->setFixedWidth(socket_->fontMetrics().horizontalAdvance(QStringLiteral("0000000")) + 30);
  // Enabled only while ApplyFilter has the combo on its third item (Connection).
  socket_->setEnabled(false);
  socket_->setToolTip(QStringLiteral("The connection's number, as the log lines show it"));
  close_ = new QToolButton(this);
  close_->setObjectName(QStringLiteral("FindClose"));
  close_->setText(QStringLiteral("\u00d7"));
  close_->setAutoRaise(true);
  close_->setToolTip(QStringLiteral("Close the find bar (Esc) and show every line"));

  layout->addWidget(label);
  layout->addWidget(text_, 1);
  layout->addWidget(previous_);
  layout->addWidget(next_);
  layout->addWidget(case_);
  layout->addWidget(count_, 1);
  layout->addSpacing(4);
  layout->addWidget(filter_);
  layout->addWidget(socket_);
  layout->addWidget(close_);

  // textEdited fires only on the user's edits, not on programmatic setText, so only typing
  // restarts the search here.
  connect(text_, &QLineEdit::textEdited, this, [this] {
    // Typing searches from the start of the current match, so that the match grows in place.
    QTextCursor from = view_->textCursor();
    // Collapsing the selection to its start makes the search begin there: with "ab" selected at
    // 10..12, typing "abc" finds the match at 10 again if it still fits.
    from.setPosition(from.selectionStart());
    view_->setTextCursor(from);
    FindNext(false);
  });
  connect(text_, &QLineEdit::returnPressed, this, [this] {
    // Shift is read as the key arrives, so Shift+Enter searches backward.
    FindNext((QApplication::keyboardModifiers() & Qt::ShiftModifier) != 0);
  });
  connect(next_, &QToolButton::clicked, this, [this] { FindNext(false); });
  connect(previous_, &QToolButton::clicked, this, [this] { FindNext(true); });
  // Changing the case setting only recounts; the caret and selection stay put.
  connect(case_, &QCheckBox::toggled, this, [this] { UpdateCount(view_->textCursor()); });
  connect(filter_, &QComboBox::currentIndexChanged, this, [this] { ApplyFilter(); });
  connect(socket_, &QSpinBox::valueChanged, this, [this] { ApplyFilter(); });
  connect(close_, &QToolButton::clicked, this, &FindBar::Close);
}

void FindBar::Open() {
  show();
  text_->setFocus(Qt::ShortcutFocusReason);
  text_->selectAll();
  UpdateCount(view_->textCursor());
}

void FindBar::Close() {
  // Setting index 0 emits currentIndexChanged and so runs ApplyFilter back to All; when the combo
  // is already at 0 the filter is already All.
  filter_->setCurrentIndex(0);
  hide();
  view_->setFocus(Qt::OtherFocusReason);
}

void FindBar::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    Close();
    return;
  }
  QWidget::keyPressEvent(e);
}

// QTextDocument::find searches past the given cursor's selection, so each loop turn starts after
// the previous match and the loop ends at the first visible match or a null cursor.
QTextCursor FindBar::FindShown(const QTextCursor& from, bool backward) const {
  QTextDocument::FindFlags flags;
  if (case_->isChecked()) flags |= QTextDocument::FindCaseSensitively;
  if (backward) flags |= QTextDocument::FindBackward;
  QTextCursor at = from;
  for (;;) {
    QTextCursor found = view_->document()->find(text_->text(), at, flags);
    if (found.isNull() || found.block().isVisible()) return found;
    at = found;  // a match in a hidden line: go on past it
  }
}

void FindBar::FindNext(bool backward) {
  // With nothing to find, a find-next request just opens the bar and focuses its text.
  if (text_->text().isEmpty()) {
    Open();
    return;
  }
  if (!isVisible()) show();
  // Waiting text must be in the document for its matches to be found, and removals applied so that
  // positions match what is shown.
  view_->ShowWaiting();
  view_->ApplyPendingRemoval();
  QTextCursor found = FindShown(view_->textCursor(), backward);
  bool wrapped = false;
  // Nothing between caret and edge: search again from the start (forward) or the end (backward);
  // wrapped is set only if that second search finds something, e.g. at the last of five matches
  // forward gives "1 of 5, wrapped".
  if (found.isNull()) {
    QTextCursor edge(view_->document());
    edge.movePosition(backward ? QTextCursor::End : QTextCursor::Start);
    found = FindShown(edge, backward);
    wrapped = !found.isNull();
  }
  if (!found.isNull()) view_->SelectMatch(found);
  // A null cursor counts with no current match, giving "No matches" or "N matches".
  UpdateCount(found);
  if (wrapped) count_->setText(count_->text() + QStringLiteral(", wrapped"));
}

void FindBar::UpdateCount(const QTextCursor& current) {
  const QString needle = text_->text();
  if (needle.isEmpty()) {
    count_->clear();
    return;
  }
  const Qt::CaseSensitivity cs = case_->isChecked() ? Qt::CaseSensitive : Qt::CaseInsensitive;
  // Matches in the shown lines (a match does not span lines in the view), and which one is current.
  qsizetype total = 0;
  qsizetype index = 0;
  // -1 matches no position, so no match becomes the current one.
  const int at = current.isNull() ? -1 : current.selectionStart();
  for (QTextBlock block = view_->document()->begin(); block.isValid(); block = block.next()) {
    if (!block.isVisible()) continue;
    const QString text = block.text();
    // Each search resumes after the previous match, so matches never overlap: "aa" in "aaaa"
    // counts twice.
    for (qsizetype i = text.indexOf(needle, 0, cs); i >= 0; i = text.indexOf(needle, i + needle.size(), cs)) {
      ++total;
      // The match's document position equals the current selection's start only for the match the
      // caret holds.
      if (block.position() + i == at) index = total;
    }
  }
  if (total == 0) {
    count_->setText(QStringLiteral("No matches"));
  } else if (index > 0) {
    count_->setText(QStringLiteral("%1 of %2").arg(index).arg(total));
  } else {
    count_->setText(total == 1 ? QStringLiteral("1 match") : QStringLiteral("%1 matches").arg(total));
  }
}

QString FindBar::CountText() const { return count_->text(); }

void FindBar::ApplyFilter() {
  const int mode = filter_->currentIndex();
  // Combo indices follow the item order: 0 every line, 1 no data lines, 2 one connection.
  socket_->setEnabled(mode == 2);
  view_->SetFilter(mode == 1   ? LogViewWidget::LineFilter::NoData
                   : mode == 2 ? LogViewWidget::LineFilter::Connection
                               : LogViewWidget::LineFilter::All,
                   socket_->value());
  // The filter changes which lines are visible, and so what the count covers.
  if (!text_->text().isEmpty()) UpdateCount(view_->textCursor());
}

}  // namespace tapline::shell
