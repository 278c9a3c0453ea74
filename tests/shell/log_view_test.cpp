// The log view inside the real window: its length as the size limit counts it, trimming before a batch,
// the size and detail commands, Clear with lines still queued, Wrap, colours, the caret and scrolling.
#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTcpServer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>

#include "log/log_view.h"
#include "tests/shell/window_fixture.h"

using namespace tapline;
using namespace tapline::test;

namespace {

// Lays the text straight into the view through the window, bypassing the display queue, so no
// trimming happens first; the colour defaults to the data colour.
void Insert(MainWindow* w, const std::string& text, log::Colour colour = log::DataLine) {
  w->InsertAtEnd(text.data(), text.size(), colour);
}

// Runs one batch through the display queue's own step, as the worker has it run.
void Batch(MainWindow* w, const std::string& text, log::Colour colour = log::DataLine) {
  // The record is built in this local heap and handed to the batch step together with it, and the
  // heap goes out of scope once the step returns.
  platform::Heap heap;
  log::LogRecord* head = nullptr;
  log::LogRecord* tail = nullptr;
  // A record holds a line without its break; the break is added by the record itself.
  std::string line = text.substr(0, text.size() - 2);
  // Callers pass text ending in "\r\n", since the last two characters are cut off above; a failed
  // record aborts the whole test run rather than just this test.
  if (!log::NewLogRecord(heap, head, tail, colour, static_cast<std::int32_t>(line.size()), line.data())) {
    qFatal("no record");
  }
  // The step receives the single record as the head of its list and handles it as a batch from the
  // worker would be handled, trimming before it inserts.
  log::ProcessLogBatch(*w, heap, head);
}

// The view's text counted as the size limit counts it: every line break as two characters.
std::int64_t CountedLength(const QString& shown) { return shown.size() + shown.count(u'\n'); }

// Port 0 lets the system pick a free port, which is read back into the remote port field, so the
// remote end is this listening server; the local port of 0 likewise asks for any free port.
void StartListening(MainWindow* w, QTcpServer& server) {
  if (!server.listen(QHostAddress::LocalHost, 0)) qFatal("cannot listen");
  Control<QLineEdit>(w, "EditRemoteHost")->setText(QStringLiteral("127.0.0.1"));
  Control<QLineEdit>(w, "EditRemotePort")->setText(QString::number(server.serverPort()));
  Control<QLineEdit>(w, "EditLocalPort")->setText(QStringLiteral("0"));
  Control<QPushButton>(w, "ButtonStart")->click();
}

}  // namespace

// Each private slot is one test case run by QtTest, with init run before each of them.
class LogViewTest : public QObject {
  Q_OBJECT

 private slots:
  // Each test starts from forgotten settings, so the buffer size, the detail level and Wrap are at
  // their defaults, such as the 32,768 size checked below.
  void init() { ForgetSettings(); }

  void lengthCountsEveryLineBreakAsTwo() {
    auto w = Open();
    // CR, LF and CR LF each become one shown break; "a\nbb\nccc\ndd\n" has 12 characters and 4
    // breaks, so the length is 12 + 4 = 16.
    Insert(w.get(), "a\r\nbb\nccc\rdd\r\n");
    QCOMPARE(LogViewOf(w.get())->Text(), QStringLiteral("a\nbb\nccc\ndd\n"));
    QCOMPARE(w->TextLength(), 16);
    QCOMPARE(w->TextLength(), CountedLength(LogViewOf(w.get())->Text()));
    // Removing "a\n" takes off 1 + 2 = 3, leaving 13.
    w->DeleteFirstLine();
    QCOMPARE(w->TextLength(), 13);
    QCOMPARE(LogViewOf(w.get())->Text(), QStringLiteral("bb\nccc\ndd\n"));
    // Several removals before the view is looked at again land together.
    w->DeleteFirstLine();
    w->DeleteFirstLine();
    // "bb\n" counts 4 and "ccc\n" counts 5, so 13 - 9 = 4 remain, which is exactly "dd\n".
    QCOMPARE(w->TextLength(), 4);
    QCOMPARE(LogViewOf(w.get())->Text(), QStringLiteral("dd\n"));
    w->DeleteFirstLine();
    QCOMPARE(w->TextLength(), 0);
    QCOMPARE(LogViewOf(w.get())->Text(), QString());
    // Nothing left: another removal changes nothing.
    w->DeleteFirstLine();
    QCOMPARE(w->TextLength(), 0);
    // Text is UTF-8: a character counts once, however many bytes it took.
    Insert(w.get(), "tab\tand caf\xC3\xA9\r\n");
    QCOMPARE(LogViewOf(w.get())->Text(), QStringLiteral("tab\tand caf\u00E9\n"));
    // Thirteen shown characters, one of them a break counted twice, give 14; the tab counts as
    // one.
    QCOMPARE(w->TextLength(), 14);
    // A text large enough to wait counts the same before and after it is laid in.
    std::string big;
    for (int i = 0; i < 100000; ++i) big += "\xE6\x97\xA5\r\n";
    Insert(w.get(), big);
    // Each line adds one character plus a break counted twice, 3 in all, on top of the earlier 14;
    // the view's CharacterCount counts each break once, so it adds 2 per line on top of 13.
    QCOMPARE(w->TextLength(), 14 + 100000 * 3);
    QCOMPARE(LogViewOf(w.get())->CharacterCount(), 13 + 100000 * 2);
    // ShowWaiting lays in whatever still waits; both counts stay the same, so the waiting part was
    // counted before it was shown.
    LogViewOf(w.get())->ShowWaiting();
    QCOMPARE(w->TextLength(), 14 + 100000 * 3);
    QCOMPARE(LogViewOf(w.get())->CharacterCount(), 13 + 100000 * 2);
  }

  void trimMakesRoomBeforeABatch() {
    auto w = Open();
    QCOMPARE(w->BufferSize(), 32768);
    // Lines(326, 98) gives numbered lines of 98 characters that count 100 each with their break;
    // the kept text therefore starts with the number of the first line left.
    Insert(w.get(), Lines(326, 98));  // 32,600 characters
    QCOMPARE(w->TextLength(), 32600);
    Batch(w.get(), std::string(298, 'n') + "\r\n");  // 300 more
    const QString shown = LogViewOf(w.get())->Text();
    // Before the insertion at most 32,468 remained: two lines of 100 had to go, no more.
    QCOMPARE(w->TextLength(), 32400 + 300);
    QCOMPARE(CountedLength(shown), w->TextLength());
    QVERIFY(shown.startsWith(QStringLiteral("2xxx")));
    QVERIFY(shown.endsWith(QString(298, u'n') + u'\n'));
    // The 324 old lines that remain plus the new one.
    QCOMPARE(shown.count(u'\n'), 325);
  }

  void trimReportsTheLengthLeft() {
    auto w = Open();
    Insert(w.get(), Lines(326, 98));
    // TrimLogBuffer makes room for 300 more counted characters: the length must drop to at most
    // 32,768 - 300 = 32,468, and whole lines go until it does, here two, leaving 32,400.
    std::int64_t left = log::TrimLogBuffer(*w, 300);
    QVERIFY(left <= 32468);
    QCOMPARE(left, 32400);
    QCOMPARE(w->TextLength(), 32400);
    QCOMPARE(CountedLength(LogViewOf(w.get())->Text()), 32400);
  }

  void aBatchLargerThanTheBufferReplacesEverything() {
    auto w = Open();
    Insert(w.get(), Lines(100, 98));
    std::string big = std::string(39998, 'B') + "\r\n";
    Batch(w.get(), big);
    // Every old line goes, but the batch itself is kept whole at 40,000, above the 32,768 limit.
    QCOMPARE(w->TextLength(), 40000);
    QCOMPARE(LogViewOf(w.get())->Text(), QString(39998, u'B') + u'\n');
    // The next batch trims it again.
    Batch(w.get(), "next\r\n");
    // To fit six more, the 40,000-character line must go, leaving only "next" and its break, 4 +
    // 2.
    QCOMPARE(w->TextLength(), 6);
  }

  void choosingASmallerSizeCutsAtOnce() {
    auto w = Open();
    Insert(w.get(), Lines(1000, 98));  // 100,000 characters
    // 128 KB is above 100,000, so nothing is cut; the same size items exist both in sizeMenu and
    // in the view's logViewSizeMenu.
    ItemIn(w.get(), "sizeMenu", "size128KBAction")->trigger();
    QCOMPARE(w->TextLength(), 100000);
    ItemIn(w.get(), "logViewSizeMenu", "sizeUnlimitedAction")->trigger();
    // BufferSize reads -1 for Unlimited, and lifting the limit cuts nothing.
    QCOMPARE(w->BufferSize(), -1);
    QCOMPARE(w->TextLength(), 100000);
    ItemIn(w.get(), "logViewSizeMenu", "size32KBAction")->trigger();
    QCOMPARE(w->BufferSize(), 32768);
    QVERIFY(w->TextLength() <= 32768);
    QCOMPARE(w->TextLength(), 32700);
    QCOMPARE(CountedLength(LogViewOf(w.get())->Text()), 32700);
    QVERIFY(LogViewOf(w.get())->Text().startsWith(QStringLiteral("673x")));
    ItemIn(w.get(), "sizeMenu", "size2MBAction")->trigger();
    QCOMPARE(w->TextLength(), 32700);
    // Choosing in one menu checks the item in both menus and unchecks the size chosen before.
    QVERIFY(ItemIn(w.get(), "sizeMenu", "size2MBAction")->isChecked());
    QVERIFY(ItemIn(w.get(), "logViewSizeMenu", "size2MBAction")->isChecked());
    QVERIFY(!ItemIn(w.get(), "logViewSizeMenu", "size32KBAction")->isChecked());
  }

  void detailItemsSetTheLevel() {
    auto w = Open();
    ItemIn(w.get(), "logViewDetailMenu", "detailMediumAction")->trigger();
    // Medium is level 1 and Low is 0; the check marks in detailMenu and logViewDetailMenu follow
    // whichever menu was used, with Medium checked and High not.
    QCOMPARE(w->DetailLevel(), 1u);
    QVERIFY(ItemIn(w.get(), "detailMenu", "detailMediumAction")->isChecked());
    QVERIFY(!ItemIn(w.get(), "detailMenu", "detailHighAction")->isChecked());
    ItemIn(w.get(), "detailMenu", "detailLowAction")->trigger();
    QCOMPARE(w->DetailLevel(), 0u);
    QVERIFY(ItemIn(w.get(), "logViewDetailMenu", "detailLowAction")->isChecked());
  }

  void linesKeepTheirColours() {
    auto w = Open();
    // One batch per line, so each line lands in its own block in the order given.
    Batch(w.get(), "navy\r\n", log::MessageLine);
    Batch(w.get(), "maroon\r\n", log::InformLine);
    Batch(w.get(), "red\r\n", log::ErrorLine);
    Batch(w.get(), "black\r\n", log::DataLine);
    Batch(w.get(), "purple\r\n", log::RewrittenHostLine);
    const QColor expected[] = {QColor(0, 0, 0x80), QColor(0x80, 0, 0), QColor(0xFF, 0, 0), QColor(0, 0, 0),
                               QColor(0x80, 0, 0x80)};
    QTextBlock block = LogViewOf(w.get())->document()->firstBlock();
    for (const QColor& colour : expected) {
      QVERIFY(block.isValid());
      QTextCursor at(block);
      // A cursor's character format is that of the character before it, so one step right reads
      // the first character's colour.
      at.movePosition(QTextCursor::Right);
      QCOMPARE(at.charFormat().foreground().color(), colour);
      block = block.next();
    }
  }

  void insertionMovesTheCaretToTheEndAndFollowsIt() {
    auto w = Open();
    // Open leaves the window activated, so insertion here may scroll; the next test covers a
    // window that is not yet activated.
    QVERIFY(w->WindowActivated());
    auto* view = LogViewOf(w.get());
    Insert(w.get(), Lines(300, 40));
    view->verticalScrollBar()->setValue(0);
    QTextCursor selection(view->document());
    selection.setPosition(5);
    selection.setPosition(50, QTextCursor::KeepAnchor);
    view->setTextCursor(selection);
    // Scrolled to the top again in case setting the cursor brought the selection into view.
    view->verticalScrollBar()->setValue(0);
    Batch(w.get(), "last line\r\n");
    QVERIFY(!view->textCursor().hasSelection());
    // characterCount includes the document's final paragraph separator, so one less is the last
    // position, just after the new line.
    QCOMPARE(view->textCursor().position(), view->document()->characterCount() - 1);
    QVERIFY(view->verticalScrollBar()->value() > 0);
    QVERIFY(view->viewport()->rect().contains(view->cursorRect()));
  }

  void firstActivationScrollsOnceWhileRunning() {
    // Built directly rather than through Open, so the window is neither shown nor activated yet.
    auto w = std::make_unique<MainWindow>(engine::CommandLine{});
    QVERIFY(w->StartSockets() == 0);
    QTcpServer server;
    StartListening(w.get(), server);
    QVERIFY(w->RelayEngine().Started());
    auto* view = LogViewOf(w.get());
    Insert(w.get(), Lines(300, 40));
    Batch(w.get(), "unseen\r\n");
    // Not yet activated: the view stays at the top although the caret is at the end.
    QVERIFY(!w->WindowActivated());
    // A maximum above zero shows there is room to scroll, so the zero value means the view held
    // back from following the caret.
    QCOMPARE(view->verticalScrollBar()->value(), 0);
    QVERIFY(view->verticalScrollBar()->maximum() > 0);
    w->show();
    w->activateWindow();
    // Waiting for the first activation, which then brings the caret at the end into view.
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    QVERIFY(w->WindowActivated());
    QVERIFY(view->verticalScrollBar()->value() > 0);
    QVERIFY(view->viewport()->rect().contains(view->cursorRect()));
  }

  void clearWithLinesStillQueued() {
    QTcpServer server;
    auto w = Open();
    StartListening(w.get(), server);
    // QTRY waits for the engine's own startup line, so the display path is known to be running
    // before it is paused.
    QTRY_VERIFY(LogViewOf(w.get())->Text().contains(QStringLiteral("Waiting for connections")));
    Control<QAction>(w.get(), "pauseAction")->trigger();
    w->RelayEngine().Log.LogMessage("queued before the clear");
    w->RelayEngine().Log.LogError("also queued");
    QTest::qWait(30);
    // While paused, the two logged lines are held back and not shown.
    QVERIFY(!LogViewOf(w.get())->Text().contains(QStringLiteral("queued")));
    // Clear comes while both lines are still held.
    ItemIn(w.get(), "logViewMenu", "clearAction")->trigger();
    QCOMPARE(LogViewOf(w.get())->Text(), QString());
    QCOMPARE(w->TextLength(), 0);
    Control<QAction>(w.get(), "resumeAction")->trigger();
    QTest::qWait(50);
    // After Resume the held lines do not reappear, because Clear dropped them along with the
    // view's text.
    QCOMPARE(LogViewOf(w.get())->Text(), QString());
    w->RelayEngine().Log.LogMessage("after the clear");
    // Lines logged after the clear still arrive.
    QTRY_VERIFY(LogViewOf(w.get())->Text().contains(QStringLiteral("after the clear")));
    QVERIFY(!LogViewOf(w.get())->Text().contains(QStringLiteral("queued")));
  }

  void clearBetweenRunsOnlyEmptiesTheView() {
    auto w = Open();
    Insert(w.get(), "old line\r\n");
    // Here Clear comes from logBufferMenu with no run started; counting restarts from zero, so
    // "new" and its break count 3 + 2 = 5.
    ItemIn(w.get(), "logBufferMenu", "clearAction")->trigger();
    QCOMPARE(LogViewOf(w.get())->Text(), QString());
    QCOMPARE(w->TextLength(), 0);
    Insert(w.get(), "new\r\n");
    QCOMPARE(w->TextLength(), 5);
  }

  void wrapKeepsTheCaretAndSetsBothMarks() {
    auto w = Open();
    auto* view = LogViewOf(w.get());
    // Lines(50, 200) gives lines shown as 200 characters and a break, 201 each, as the last check
    // confirms.
    Insert(w.get(), Lines(50, 200));
    QTextCursor caret(view->document());
    caret.setPosition(1234);
    view->setTextCursor(caret);
    // Wrap can be toggled from either menu; both check marks follow it and the caret stays at
    // 1234.
    ItemIn(w.get(), "logBufferMenu", "wrapAction")->trigger();
    QVERIFY(view->Wrap());
    QCOMPARE(view->textCursor().position(), 1234);
    QVERIFY(ItemIn(w.get(), "logBufferMenu", "wrapAction")->isChecked());
    QVERIFY(ItemIn(w.get(), "logViewMenu", "wrapAction")->isChecked());
    ItemIn(w.get(), "logViewMenu", "wrapAction")->trigger();
    QVERIFY(!view->Wrap());
    QCOMPARE(view->textCursor().position(), 1234);
    QVERIFY(!ItemIn(w.get(), "logBufferMenu", "wrapAction")->isChecked());
    QVERIFY(!ItemIn(w.get(), "logViewMenu", "wrapAction")->isChecked());
    // Wrapping changes only the layout, never the text.
    QCOMPARE(view->toPlainText().size(), 50 * 201);
  }

  void wrappedViewLosesItsFirstDisplayedRow() {
    auto w = Open();
    auto* view = LogViewOf(w.get());
    ItemIn(w.get(), "logBufferMenu", "wrapAction")->trigger();
    // Words of ten characters, so that the rows break between words.
    std::string longLine;
    // Each word is "word" plus a six-digit number, ten characters, followed by a space, so 60 of
    // them make 660 characters.
    for (int i = 0; i < 60; ++i) longLine += "word" + std::to_string(100000 + i) + " ";
    Insert(w.get(), longLine + "\r\nshort\r\n");
    const std::int64_t before = w->TextLength();
    QTextBlock first = view->document()->firstBlock();
    // Asking for the block's rectangle forces its layout, so the line count and row lengths read
    // below are real.
    view->document()->documentLayout()->blockBoundingRect(first);
    QVERIFY(first.layout()->lineCount() > 2);
    const int row0 = first.layout()->lineAt(0).textLength();
    const int row1 = first.layout()->lineAt(1).textLength();
    // With Wrap on, each removal takes one displayed row of the first line rather than the whole
    // line, and no break goes with it, so the length falls by exactly the two row lengths.
    w->DeleteFirstLine();
    w->DeleteFirstLine();
    QCOMPARE(w->TextLength(), before - row0 - row1);
    const QString shown = view->Text();
    QCOMPARE(CountedLength(shown), w->TextLength());
    // The text left starts where the third row began.
    QVERIFY(shown.startsWith(QString::fromStdString(longLine.substr(static_cast<std::size_t>(row0 + row1), 20))));
    QVERIFY(shown.endsWith(QStringLiteral("short\n")));
    // Without wrapping the whole line goes at once.
    ItemIn(w.get(), "logBufferMenu", "wrapAction")->trigger();
    // With Wrap off, the rest of the long line goes at once with its break, leaving "short" and
    // its break at 5 + 2 = 7.
    w->DeleteFirstLine();
    QCOMPARE(view->Text(), QStringLiteral("short\n"));
    QCOMPARE(w->TextLength(), 7);
  }

  void largeTextIsLaidInOverSeveralTurns() {
    auto w = Open();
    // No limit, so nothing is trimmed and all the counted characters stay.
    ItemIn(w.get(), "logViewSizeMenu", "sizeUnlimitedAction")->trigger();
    auto* view = LogViewOf(w.get());
    Insert(w.get(), "first\r\n");
    Batch(w.get(), Lines(10000, 98));  // 1,000,000 characters: more than one slice
    Insert(w.get(), "last\r\n");
    QCOMPARE(w->TextLength(), 7 + 1000000 + 6);
    // Part of the text still waits outside the document, yet TextLength and CharacterCount already
    // count it: 6 for "first\n", 99 per line and 5 for "last\n".
    QVERIFY(view->Waiting());
    QVERIFY(view->document()->characterCount() < 1000000);
    QCOMPARE(view->CharacterCount(), 6 + 10000 * 99 + 5);
    // The loop lays it in by itself, slice by slice, the caret following to the end.
    QTRY_VERIFY(!view->Waiting());
    QCOMPARE(view->document()->characterCount() - 1, 6 + 10000 * 99 + 5);
    QCOMPARE(view->textCursor().position(), view->document()->characterCount() - 1);
    const QString shown = view->toPlainText();
    QVERIFY(shown.startsWith(QStringLiteral("first\n0xxx")));
    // The last line is numbered 9999; its four digits leave 94 of the 98 characters for x.
    QVERIFY(shown.endsWith(QStringLiteral("\n9999") + QString(94, u'x') + QStringLiteral("\nlast\n")));
    QCOMPARE(CountedLength(shown), w->TextLength());
    QVERIFY(view->viewport()->rect().contains(view->cursorRect()));
  }

  void waitingTextIsTrimmedWithoutBeingLaidIn() {
    auto w = Open();
    auto* view = LogViewOf(w.get());
    Insert(w.get(), "shown\r\n");
    // Inserted directly, so nothing is trimmed, and most of it waits.
    Insert(w.get(), Lines(2000, 98));  // 200,000 characters, still waiting
    QVERIFY(view->Waiting());
    QCOMPARE(log::TrimLogBuffer(*w, 300), 32400);
    QCOMPARE(w->TextLength(), 32400);
    const QString shown = view->Text();
    QVERIFY(shown.startsWith(QStringLiteral("1676xx")));
    QCOMPARE(shown.count(u'\n'), 324);
    QCOMPARE(CountedLength(shown), 32400);
    // Clear drops what waits too.
    Insert(w.get(), Lines(2000, 98));
    ItemIn(w.get(), "logViewMenu", "clearAction")->trigger();
    QCOMPARE(w->TextLength(), 0);
    QTest::qWait(20);
    // After the pause, the document holds only its final separator, a count of 1, so nothing that
    // waited was laid in after the clear.
    QCOMPARE(view->document()->characterCount(), 1);
  }

  void viewIsReadOnlyFixedPitch() {
    auto w = Open();
    auto* view = LogViewOf(w.get());
    // Read-only with a fixed-pitch 10-point font; keys typed into it leave the text empty.
    QVERIFY(view->isReadOnly());
    QVERIFY(QFontInfo(view->font()).fixedPitch());
    QCOMPARE(view->font().pointSize(), 10);
    view->setFocus();
    QTest::keyClicks(view, QStringLiteral("typed"));
    QCOMPARE(view->Text(), QString());
  }
};

TAPLINE_WINDOW_TEST_MAIN(LogViewTest)
#include "log_view_test.moc"
