// The running states of the main window: every control of the state table in Stopped, Started and
// Paused; Start's field checks; Stop, Pause, Resume, Reset; the close question; counters and hints.
#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QPushButton>
#include <QStatusTipEvent>
#include <QTcpServer>
#include <QToolButton>

#include "tests/shell/qt_peers.h"
#include "tests/shell/window_fixture.h"

using namespace tapline;
using namespace tapline::test;

namespace {

enum class State { Stopped, Started, Paused };

// Checks every control of the state table against one column.
void CheckState(MainWindow* w, State state) {
  // Paused counts as running, so each check that depends only on `running` must pass the same way
  // in Started and in Paused.
  const bool running = state != State::Stopped;
  for (const char* name : {"EditRemoteHost", "EditRemotePort", "EditLocalPort", "EditLogFile"}) {
    auto* e = Control<QLineEdit>(w, name);
    QCOMPARE(e->isReadOnly(), running);
    QPalette p = e->palette();
    // A running field takes the widget's application palette Button colour as its Base, so it
    // looks greyed; a stopped field gets back the plain Base colour of the same palette.
    QCOMPARE(p.color(QPalette::Base), running ? QApplication::palette(e).color(QPalette::Button)
                                              : QApplication::palette(e).color(QPalette::Base));
  }
  QCOMPARE(Control<QPushButton>(w, "ButtonBrowse")->isEnabled(), !running);
  QCOMPARE(Control<QAction>(w, "startAction")->isEnabled(), !running);
  QCOMPARE(Control<QToolButton>(w, "startToolButton")->isEnabled(), !running);
  QCOMPARE(Control<QPushButton>(w, "ButtonStart")->isEnabled(), !running);
  // Start is the default button only while stopped, which is what lets Return in a field start a
  // run (see enterStartsThroughTheDefaultButton).
  QCOMPARE(Control<QPushButton>(w, "ButtonStart")->isDefault(), !running);
  QCOMPARE(Control<QAction>(w, "stopAction")->isEnabled(), running);
  QCOMPARE(Control<QToolButton>(w, "stopToolButton")->isEnabled(), running);
  QCOMPARE(Control<QPushButton>(w, "ButtonStop")->isEnabled(), running);
  // The pause action and push button are enabled only in Started, while the checkable tool button
  // stays enabled in Paused too, because a second click on it resumes.
  QCOMPARE(Control<QAction>(w, "pauseAction")->isEnabled(), state == State::Started);
  QCOMPARE(Control<QPushButton>(w, "ButtonPause")->isEnabled(), state == State::Started);
  auto* pause = Control<QToolButton>(w, "pauseToolButton");
  QCOMPARE(pause->isEnabled(), running);
  QCOMPARE(pause->isChecked(), state == State::Paused);
  QCOMPARE(Control<QAction>(w, "resumeAction")->isEnabled(), state == State::Paused);
  QCOMPARE(Control<QPushButton>(w, "ButtonResume")->isEnabled(), state == State::Paused);
  QCOMPARE(Control<QAction>(w, "resetAction")->isEnabled(), running);
  // The hex-only choice can be changed only while stopped.
  QCOMPARE(Control<QAction>(w, "hexOnlyAction")->isEnabled(), !running);
  // The third status panel (index 2) names the state in words.
  QCOMPARE(w->StatusText(2), state == State::Stopped ? QStringLiteral("Stopped")
                             : state == State::Started ? QStringLiteral("Started")
                                                       : QStringLiteral("Paused"));
  QCOMPARE(w->RelayEngine().Started(), running);
  // Paused() gives a number rather than a bool, so any non-zero value counts as paused.
  QCOMPARE(w->RelayEngine().Paused() != 0, state == State::Paused);
  // Only the Paused column fixes the tool button's hints; in the other columns they differ between
  // the design state and a stopped run, so callers check them.
  if (state == State::Paused) {
    QCOMPARE(pause->toolTip(), QStringLiteral("Resume"));
    QCOMPARE(pause->statusTip(), QStringLiteral("Continue transferring data"));
  }
}

// Every field is written, the log file as an empty string when left out, so nothing typed earlier
// stays behind.
void SetFields(MainWindow* w, const QString& host, const QString& remotePort, const QString& localPort,
               const QString& logFile = QString()) {
  Control<QLineEdit>(w, "EditRemoteHost")->setText(host);
  Control<QLineEdit>(w, "EditRemotePort")->setText(remotePort);
  Control<QLineEdit>(w, "EditLocalPort")->setText(localPort);
  Control<QLineEdit>(w, "EditLogFile")->setText(logFile);
}

// A port with a listener of ours, so that a relay run can be started towards it.
QString ServerPort(QTcpServer& server) {
  // Port 0 lets the system pick a free port; without a listener no test can start a run, so the
  // whole program stops.
  if (!server.listen(QHostAddress::LocalHost, 0)) qFatal("cannot listen");
  // After listen() succeeds, serverPort() holds the port that was picked, e.g. "53120", ready for
  // the remote port field.
  return QString::number(server.serverPort());
}

}  // namespace

class WindowStatesTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls init() before every test function, so each test starts after ForgetSettings().
  void init() { ForgetSettings(); }

  void designStateIsStopped() {
    auto w = Open();
    QVERIFY(w);
    CheckState(w.get(), State::Stopped);
    QCOMPARE(w->windowTitle(), QStringLiteral("Tapline"));
    // 630 by 410 is the design size, checked on a window opened after the settings were forgotten.
    QCOMPARE(w->size(), QSize(630, 410));
    // Before the first SetRunningState the pause button keeps its design hint.
    auto* pause = Control<QToolButton>(w.get(), "pauseToolButton");
    // These are the design hints; after the first run they become the shorter running hints
    // checked in startPauseResumeStop.
    QCOMPARE(pause->toolTip(), QStringLiteral("Pause"));
    QCOMPARE(pause->statusTip(), QStringLiteral("Temporarily discontinue transferring data between Client and Server"));
    for (const char* name : {"LabelConns", "LabelCSTrans", "LabelCSBuf", "LabelSCTrans", "LabelSCBuf"}) {
      QCOMPARE(LabelText(w.get(), name), QStringLiteral("0"));
      QCOMPARE(Control<QLabel>(w.get(), name)->alignment() & Qt::AlignRight, Qt::AlignRight);
    }
    auto* bar = Control<QWidget>(w.get(), "statusBar");
    // The design's 341, 88 and 100 pixels, the last two grown when the font needs it for a dotted
    // address and the first giving up what they took.
    auto* hint = bar->findChild<QLabel*>(QStringLiteral("StatusPanel0"));
    auto* address = bar->findChild<QLabel*>(QStringLiteral("StatusPanel1"));
    auto* state = bar->findChild<QLabel*>(QStringLiteral("StatusPanel2"));
    // The address panel keeps at least its design 88 pixels and is wide enough for the widest
    // dotted address in its own font.
    QVERIFY(address->width() >= 88);
    QVERIFY(address->fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255")) < address->contentsRect().width());
    QVERIFY(state->width() >= 100);
    // When the hint panel is wider than 240, the three panels must still add up to 529; e.g. an
    // address panel grown to 100 leaves the hint panel 329.
    if (hint->width() > 240) QCOMPARE(hint->width() + address->width() + state->width(), 341 + 88 + 100);
    // The start-up lookup of the machine's own name fills the second panel.
    QTRY_VERIFY(!w->StatusText(1).isEmpty());
  }

  void startPauseResumeStop() {
    QTcpServer server;
    auto w = Open();
    // Local port 0 is accepted, unlike remote port 0, which Start refuses.
    SetFields(w.get(), QStringLiteral("127.0.0.1"), ServerPort(server), QStringLiteral("0"));
    QTest::mouseClick(Control<QPushButton>(w.get(), "ButtonStart"), Qt::LeftButton);
    CheckState(w.get(), State::Started);
    // After a start the tool button carries the running hint, shorter than the design hint checked
    // in designStateIsStopped.
    QCOMPARE(Control<QToolButton>(w.get(), "pauseToolButton")->toolTip(), QStringLiteral("Pause"));
    QCOMPARE(Control<QToolButton>(w.get(), "pauseToolButton")->statusTip(),
             QStringLiteral("Temporarily discontinue transferring data"));

    // The action, the push buttons and the tool buttons are each driven here, so every path into
    // pause, resume and stop is covered.
    Control<QAction>(w.get(), "pauseAction")->trigger();
    CheckState(w.get(), State::Paused);
    QTest::mouseClick(Control<QPushButton>(w.get(), "ButtonResume"), Qt::LeftButton);
    CheckState(w.get(), State::Started);

    // The tool button pauses and resumes by turns.
    auto* pause = Control<QToolButton>(w.get(), "pauseToolButton");
    QTest::mouseClick(pause, Qt::LeftButton);
    CheckState(w.get(), State::Paused);
    QTest::mouseClick(pause, Qt::LeftButton);
    CheckState(w.get(), State::Started);

    QTest::mouseClick(Control<QToolButton>(w.get(), "stopToolButton"), Qt::LeftButton);
    CheckState(w.get(), State::Stopped);
    // QTRY_VERIFY keeps the event loop running until the log lines reach the view, since they may
    // come after the click returns.
    QTRY_VERIFY(LogViewOf(w.get())->Text().contains(QStringLiteral("Stopped by user")));
    QTRY_VERIFY(LogViewOf(w.get())->Text().contains(QStringLiteral("Local Port closed")));
  }

  void pauseThenStop() {
    QTcpServer server;
    auto w = Open();
    // An empty local port is also accepted, as the Paused check below shows.
    SetFields(w.get(), QStringLiteral("127.0.0.1"), ServerPort(server), QString());
    Control<QAction>(w.get(), "startAction")->trigger();
    QTest::mouseClick(Control<QPushButton>(w.get(), "ButtonPause"), Qt::LeftButton);
    CheckState(w.get(), State::Paused);
    Control<QAction>(w.get(), "stopAction")->trigger();
    CheckState(w.get(), State::Stopped);
    auto* pause = Control<QToolButton>(w.get(), "pauseToolButton");
    // Stopping from Paused brings the tool button back to its Pause hints, not the Resume ones.
    QCOMPARE(pause->toolTip(), QStringLiteral("Pause"));
    QCOMPARE(pause->statusTip(), QStringLiteral("Temporarily discontinue transferring data"));
  }

  // Each row breaks exactly one check and expects its message and the field that should get the
  // focus.
  void startRefusesFields_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("remotePort");
    QTest::addColumn<QString>("localPort");
    QTest::addColumn<QString>("logFile");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("focus");
    // The folder does not exist, so the log file cannot be created even though host and ports are
    // valid.
    const QString noFolder = QStringLiteral("/nonexistent-folder-of-tapline/log.txt");
    QTest::newRow("no host") << "" << "80" << "0" << "" << "Remote Host required." << "EditRemoteHost";
    QTest::newRow("no remote port") << "h" << "" << "0" << "" << "Remote Port required." << "EditRemotePort";
    // The remote port must lie in 1 to 65535; zero, negative numbers and words are all refused
    // with the same message.
    QTest::newRow("remote port 0") << "h" << "0" << "0" << ""
                                   << "Remote Port must be a number from 1 to 65535." << "EditRemotePort";
    QTest::newRow("remote port -5") << "h" << "-5" << "0" << ""
                                    << "Remote Port must be a number from 1 to 65535." << "EditRemotePort";
    QTest::newRow("remote port word") << "h" << "http" << "0" << ""
                                      << "Remote Port must be a number from 1 to 65535." << "EditRemotePort";
    // The local port range starts at 0, so only -1 and values above 65535 such as 70000 are
    // refused.
    QTest::newRow("local port -1") << "h" << "80" << "-1" << ""
                                   << "Local Port must be a number from 0 to 65535." << "EditLocalPort";
    QTest::newRow("local port 70000") << "h" << "80" << "70000" << ""
                                      << "Local Port must be a number from 0 to 65535." << "EditLocalPort";
    // The reason after the path is the system's text for a missing folder.
    QTest::newRow("log file") << "127.0.0.1" << "80" << "0" << noFolder
                              << "Could not create log file " + noFolder + ": No such file or directory."
                              << "EditLogFile";
  }

  void startRefusesFields() {
    QFETCH(QString, host);
    QFETCH(QString, remotePort);
    QFETCH(QString, localPort);
    QFETCH(QString, logFile);
    QFETCH(QString, message);
    QFETCH(QString, focus);
    auto w = Open();
    SetFields(w.get(), host, remotePort, localPort, logFile);
    // The focus starts on Start, so moving it onto the refused field can be seen.
    Control<QPushButton>(w.get(), "ButtonStart")->setFocus();
    QString focusDuringBox;
    DialogDriver driver;
    // The callback runs while the box is up and records which widget has the focus at that moment.
    driver.onMessageBox = [&](QMessageBox&) { focusDuringBox = w->focusWidget()->objectName(); };
    // click() on the tool button is one more way into Start.
    Control<QToolButton>(w.get(), "startToolButton")->click();
    // Exactly one critical box with the window's title is shown for each refusal.
    QCOMPARE(driver.boxes.size(), std::size_t{1});
    QCOMPARE(driver.boxes[0].title, QStringLiteral("Tapline"));
    QCOMPARE(driver.boxes[0].text, message);
    QCOMPARE(driver.boxes[0].icon, QMessageBox::Critical);
    // The focus is on the field while the box is up, and stays there.
    QCOMPARE(focusDuringBox, focus);
    QCOMPARE(w->focusWidget()->objectName(), focus);
    // A refused start leaves the window stopped and writes nothing to the log view.
    CheckState(w.get(), State::Stopped);
    QCOMPARE(LogViewOf(w.get())->Text(), QString());
  }

  // Reset clears both transferred totals, in the labels and in the engine, and leaves the buffered
  // and connection counts as shown.
  void resetZeroesOnlyTransferred() {
    test::EchoServer server;
    auto w = Open();
    SetFields(w.get(), QStringLiteral("127.0.0.1"), QString::fromStdString(server.Port()), QStringLiteral("0"));
    Control<QPushButton>(w.get(), "ButtonStart")->click();
    engine::Relay& relay = w->RelayEngine();
    QTRY_VERIFY(relay.Listening());
    // Real bytes both ways, so that both totals have something to lose.
    test::Client client(relay.LocalPort());
    QTRY_VERIFY(client.Connected());
    // The echo server sends the 1500 bytes straight back, so the engine counts 1500 in each
    // direction.
    client.Send(QByteArray(1500, 'r'));
    QTRY_COMPARE(client.received.size(), 1500);
    QTRY_COMPARE(relay.Counts().ServerToClientTotal, 1500);
    QCOMPARE(relay.Counts().ClientToServerTotal, 1500);
    // Different values are put into each label by hand, so the test can see which labels Reset
    // clears and which it keeps.
    w->ShowCount(engine::Counter::ClientToServerTotal, 1500);
    w->ShowCount(engine::Counter::ServerToClientTotal, 2500000);
    w->ShowCount(engine::Counter::ClientToServerBuffered, 12);
    w->ShowCount(engine::Counter::ServerToClientBuffered, 34);
    w->ShowCount(engine::Counter::Connections, 3);
    // The total is grouped in threes: 2500000 shows as "2,500,000".
    QCOMPARE(LabelText(w.get(), "LabelSCTrans"), QStringLiteral("2,500,000"));
    Control<QAction>(w.get(), "resetAction")->trigger();
    QCOMPARE(LabelText(w.get(), "LabelCSTrans"), QStringLiteral("0"));
    QCOMPARE(LabelText(w.get(), "LabelSCTrans"), QStringLiteral("0"));
    QCOMPARE(LabelText(w.get(), "LabelCSBuf"), QStringLiteral("12"));
    QCOMPARE(LabelText(w.get(), "LabelSCBuf"), QStringLiteral("34"));
    QCOMPARE(LabelText(w.get(), "LabelConns"), QStringLiteral("3"));
    // The engine totals are zeroed as well, not only the labels.
    QCOMPARE(relay.Counts().ClientToServerTotal, 0);
    QCOMPARE(relay.Counts().ServerToClientTotal, 0);
  }

  void stopKeepsTotalsAndNextStartZeroesThem() {
    QTcpServer server;
    auto w = Open();
    SetFields(w.get(), QStringLiteral("127.0.0.1"), ServerPort(server), QStringLiteral("0"));
    Control<QPushButton>(w.get(), "ButtonStart")->click();
    // The counters are set by hand, since nothing connects during this run.
    w->ShowCount(engine::Counter::ClientToServerTotal, 4321);
    w->ShowCount(engine::Counter::ClientToServerBuffered, 7);
    Control<QPushButton>(w.get(), "ButtonStop")->click();
    // Stop keeps the transferred total ("4,321") but sets the buffered count back to 0.
    QCOMPARE(LabelText(w.get(), "LabelCSTrans"), QStringLiteral("4,321"));
    QCOMPARE(LabelText(w.get(), "LabelCSBuf"), QStringLiteral("0"));
    Control<QPushButton>(w.get(), "ButtonStart")->click();
    // The next Start zeroes the total kept from the previous run.
    QCOMPARE(LabelText(w.get(), "LabelCSTrans"), QStringLiteral("0"));
  }

  void countersUseFormatCount_data() {
    QTest::addColumn<int>("counter");
    QTest::addColumn<QString>("label");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("shown");
    // Grouping starts only above three digits: 999 stays "999", 1000 becomes "1,000", and a
    // negative value keeps its sign, -123456 giving "-123,456".
    QTest::newRow("connections") << int(engine::Counter::Connections) << "LabelConns" << qint64(999) << "999";
    QTest::newRow("cs total") << int(engine::Counter::ClientToServerTotal) << "LabelCSTrans" << qint64(1000) << "1,000";
    QTest::newRow("cs buffered") << int(engine::Counter::ClientToServerBuffered) << "LabelCSBuf" << qint64(100000)
                                 << "100,000";
    QTest::newRow("sc total") << int(engine::Counter::ServerToClientTotal) << "LabelSCTrans" << qint64(1234567)
                              << "1,234,567";
    QTest::newRow("sc buffered") << int(engine::Counter::ServerToClientBuffered) << "LabelSCBuf" << qint64(-123456)
                                 << "-123,456";
  }

  void countersUseFormatCount() {
    QFETCH(int, counter);
    QFETCH(QString, label);
    QFETCH(qint64, value);
    QFETCH(QString, shown);
    auto w = Open();
    w->ShowCount(static_cast<engine::Counter>(counter), value);
    // LabelText takes a C string, so the row's name is converted to Latin-1 first.
    QCOMPARE(LabelText(w.get(), label.toLatin1().constData()), shown);
  }

  // While a run is going, closing asks a Yes/No question first.
  void closeQuestionNoKeepsRunning() {
    QTcpServer server;
    auto w = Open();
    SetFields(w.get(), QStringLiteral("127.0.0.1"), ServerPort(server), QStringLiteral("0"));
    Control<QPushButton>(w.get(), "ButtonStart")->click();
    DialogDriver driver(QMessageBox::No);
    // close() returns false when the close is refused; after No the window stays visible and the
    // run goes on.
    QVERIFY(!w->close());
    QCOMPARE(driver.boxes.size(), std::size_t{1});
    QCOMPARE(driver.boxes[0].title, QStringLiteral("Confirm"));
    QCOMPARE(driver.boxes[0].text, QStringLiteral("Do you want to stop processing and exit?"));
    QCOMPARE(driver.boxes[0].icon, QMessageBox::Question);
    // Only the two buttons Yes and No are offered, in that order.
    QCOMPARE(driver.boxes[0].buttons, (QList<QMessageBox::StandardButton>{QMessageBox::Yes, QMessageBox::No}));
    QVERIFY(w->isVisible());
    CheckState(w.get(), State::Started);
  }

  void closeQuestionYesStops() {
    QTcpServer server;
    auto w = Open();
    SetFields(w.get(), QStringLiteral("127.0.0.1"), ServerPort(server), QStringLiteral("0"));
    Control<QPushButton>(w.get(), "ButtonStart")->click();
    DialogDriver driver(QMessageBox::Yes);
    // After Yes the window closes and the run is stopped, just as Stop would, with "Stopped by
    // user" in the log.
    QVERIFY(w->close());
    QCOMPARE(driver.boxes.size(), std::size_t{1});
    QVERIFY(!w->isVisible());
    // Started() gives a number, so it is compared with 0 rather than false.
    QCOMPARE(w->RelayEngine().Started(), 0);
    QCOMPARE(w->StatusText(2), QStringLiteral("Stopped"));
    QTRY_VERIFY(LogViewOf(w.get())->Text().contains(QStringLiteral("Stopped by user")));
  }

  // Closing while stopped asks nothing; the driver's No answer is never used.
  void closeWhileStoppedAsksNothing() {
    auto w = Open();
    DialogDriver driver(QMessageBox::No);
    QVERIFY(w->close());
    QVERIFY(driver.boxes.empty());
  }

  void closeAfterAutoStartAsksNothingAndKeepsRunning() {
    QTcpServer server;
    // The arguments are host, remote port, local port and "-auto", which starts a run as soon as
    // the window opens.
    auto w = Open({"127.0.0.1", ServerPort(server).toStdString(), "0", "-auto"});
    QTRY_VERIFY(w->RelayEngine().Started());
    // AutoStart() is -1 once the automatic start has been handled, and a close after it asks no
    // question.
    QCOMPARE(w->AutoStart(), -1);
    DialogDriver driver(QMessageBox::No);
    QVERIFY(w->close());
    QVERIFY(driver.boxes.empty());
    // The relay run is not stopped first; the window's destruction closes it without touching the view.
    QCOMPARE(w->RelayEngine().Started(), 1);
    QVERIFY(!LogViewOf(w.get())->Text().contains(QStringLiteral("Stopped by user")));
    // The window is destroyed here, while the server declared before it still exists.
    w.reset();
  }

  void autoStartWithoutHostShowsMessageOnce() {
    // The driver exists before the window opens, so it catches a box raised during start-up.
    DialogDriver driver;
    auto w = Open({"", "80", "0", "-auto"});
    QVERIFY(w);
    QTRY_COMPARE(driver.boxes.size(), std::size_t{1});
    // After a short wait the count is checked again, to make sure the message is shown only once.
    QTest::qWait(50);
    QCOMPARE(driver.boxes.size(), std::size_t{1});
    QCOMPARE(driver.boxes[0].text, QStringLiteral("Remote Host required."));
    // As with a manual start, the refused field gets the focus.
    QCOMPARE(w->focusWidget(), Control<QWidget>(w.get(), "EditRemoteHost"));
    CheckState(w.get(), State::Stopped);
    // AutoStart() is -1 after a refused automatic start too.
    QCOMPARE(w->AutoStart(), -1);
  }

  void enterStartsThroughTheDefaultButton() {
    QTcpServer server;
    auto w = Open();
    SetFields(w.get(), QStringLiteral("127.0.0.1"), ServerPort(server), QStringLiteral("0"));
    auto* port = Control<QLineEdit>(w.get(), "EditLocalPort");
    port->setFocus();
    // Return in a line edit reaches Start through the default button, so a run starts without a
    // click.
    QTest::keyClick(port, Qt::Key_Return);
    CheckState(w.get(), State::Started);
  }

  void hintsGoToTheFirstPanel() {
    auto w = Open();
    // The status-tip event is sent by hand, as hovering over the button would send it; the window
    // shows its text in the first panel.
    QStatusTipEvent tip(Control<QPushButton>(w.get(), "ButtonStart")->statusTip());
    QApplication::sendEvent(Control<QPushButton>(w.get(), "ButtonStart"), &tip);
    QCOMPARE(w->StatusText(0), QStringLiteral("Open Local Port to allow connections"));
    // The push button has a status hint but no tooltip, while the tool button has both, with a
    // different hint.
    QCOMPARE(Control<QPushButton>(w.get(), "ButtonStart")->toolTip(), QString());
    auto* start = Control<QToolButton>(w.get(), "startToolButton");
    QCOMPARE(start->toolTip(), QStringLiteral("Start"));
    QStatusTipEvent toolTip(start->statusTip());
    QApplication::sendEvent(start, &toolTip);
    QCOMPARE(w->StatusText(0), QStringLiteral("Open Local Port to allow a Client to connect"));
    // A highlighted menu item shows its hint too, trailing blank included.
    auto* about = Control<QAction>(w.get(), "aboutAction");
    QCOMPARE(about->statusTip(), QStringLiteral("Display program information and version number "));
    // showStatusText() sends the action's hint through the menu bar, as highlighting the item
    // would.
    about->showStatusText(Control<QWidget>(w.get(), "menuBar"));
    QCOMPARE(w->StatusText(0), QStringLiteral("Display program information and version number "));
    // The pop-up menu's items reach the panel through its hover signal.
    auto* popup = Control<QMenu>(w.get(), "logViewMenu");
    // The pop-up menu's hovered signal is emitted by hand with its clear item, so that item's hint
    // reaches panel 0 the same way.
    emit popup->hovered(ItemIn(w.get(), "logViewMenu", "clearAction"));
    QCOMPARE(w->StatusText(0), QStringLiteral("Clear contents of Log Buffer"));
  }
};

TAPLINE_WINDOW_TEST_MAIN(WindowStatesTest)
#include "window_states_test.moc"
