// Issue 16, a good Linux desktop citizen: Enter in the log view, the system's close requests, every
// argument through the program's grammar, --help and --version, one target per Alt key, find and filter
// in the log view, the window's place, and the message boxes when help or home page cannot be opened.
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTimer>
#include <map>

#include "log/log_record.h"
#include "tests/shell/window_fixture.h"

using namespace tapline;
using namespace tapline::test;

namespace {

// Listens on loopback with port 0 so the system picks a free port, and returns that port as text
// for the Remote Port field; the whole run aborts if listening fails, because every test using it
// needs a real address to relay to.
QString ServerPort(QTcpServer& server) {
  if (!server.listen(QHostAddress::LocalHost, 0)) qFatal("cannot listen");
  return QString::number(server.serverPort());
}

// Fills the four parameter fields by object name, as a user would type them; the local port is
// always "0", and the log file field is left empty unless a path is given.
void SetFields(MainWindow* w, const QString& remotePort, const QString& logFile = QString()) {
  Control<QLineEdit>(w, "EditRemoteHost")->setText(QStringLiteral("127.0.0.1"));
  Control<QLineEdit>(w, "EditRemotePort")->setText(remotePort);
  Control<QLineEdit>(w, "EditLocalPort")->setText(QStringLiteral("0"));
  Control<QLineEdit>(w, "EditLogFile")->setText(logFile);
}

// The Alt key of a caption ("Remote &Port:" gives P), or 0.
QChar Mnemonic(const QString& text) {
  // The loop stops one short of the end because a trailing '&' marks nothing; "&&" is an escaped
  // ampersand and is skipped as a pair, e.g. "Save && &Quit" passes the "&&" at 5–6 and returns
  // 'Q' from the "&Q" at 8.
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text.at(i) == u'&') {
      if (text.at(i + 1) == u'&') {
        ++i;
        continue;
      }
      // Upper-cased so that "&p" and "&P" count as the same Alt key when captions are grouped.
      return text.at(i + 1).toUpper();
    }
  }
  // A null QChar means the caption has no Alt key; callers test it with isNull().
  return QChar();
}

// Outcome of one child process; exitCode keeps -1 when the process timed out or did not exit
// normally, and out and err then stay empty.
struct Run {
  int exitCode = -1;
  QString out;
  QString err;
};

Run RunProgram(const QString& program, const QStringList& args, bool display) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // With display false, every variable naming a display or platform plugin is removed, so the run
  // shows the program can answer without a window system.
  if (!display) {
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
  }
  p.setProcessEnvironment(env);
  p.start(program, args);
  Run run;
  // A 20-second limit; on timeout the child is killed and reaped, and the default Run with -1 is
  // returned so the caller's exit-code check fails.
  if (!p.waitForFinished(20000)) {
    p.kill();
    p.waitForFinished();
    return run;
  }
  // A crash gives -1 instead of the meaningless exit code of a killed process.
  run.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  run.out = QString::fromLocal8Bit(p.readAllStandardOutput());
  run.err = QString::fromLocal8Bit(p.readAllStandardError());
  return run;
}

// Feeds text straight into the log view with an explicit length and a colour, bypassing the relay,
// so the find and filter tests control every line.
void Insert(MainWindow* w, const std::string& text, log::Colour colour) {
  w->InsertAtEnd(text.data(), text.size(), colour);
}

QStringList ShownLines(shell::LogViewWidget* view) {
  QStringList lines;
  for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next()) {
    // Only visible blocks count, since the filter hides blocks rather than deleting them; empty
    // blocks are skipped so counts are of text lines only.
    if (b.isVisible() && !b.text().isEmpty()) lines.append(b.text());
  }
  return lines;
}

}  // namespace

class DesktopTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs before each test, so every window starts from no saved settings; the place and options
  // tests depend on that.
  void init() { ForgetSettings(); }

  void enterInTheLogViewAfterAStopStartsNothing() {
    QTcpServer server;
    auto w = Open();
    SetFields(w.get(), ServerPort(server));
    Control<QPushButton>(w.get(), "ButtonStart")->click();
    QTRY_VERIFY(w->RelayEngine().Started());
    Control<QPushButton>(w.get(), "ButtonStop")->click();
    // Checked at once, without waiting: the stop has taken effect by the time click() returns.
    QVERIFY(w->RelayEngine().Started() == 0);
    QTRY_VERIFY(LogViewOf(w.get())->Text().contains(QStringLiteral("Stopped by user")));
    LogViewOf(w.get())->setFocus();
    // Waited for, because the focus change is delivered through the event loop.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(LogViewOf(w.get())));
    QTest::keyClick(LogViewOf(w.get()), Qt::Key_Return);
    QTest::keyClick(LogViewOf(w.get()), Qt::Key_Enter);
    // Gives any start that the two keys might have queued a chance to run before the check.
    QTest::qWait(20);
    QVERIFY(w->RelayEngine().Started() == 0);
    QVERIFY(LogViewOf(w.get())->Text().contains(QStringLiteral("Stopped by user")));
    // Enter in an entry field still answers the default button.
    Control<QLineEdit>(w.get(), "EditRemoteHost")->setFocus();
    QTest::keyClick(Control<QLineEdit>(w.get(), "EditRemoteHost"), Qt::Key_Return);
    // The same key in an entry field does start the relay, which shows the log view in particular
    // swallows it.
    QTRY_VERIFY(w->RelayEngine().Started());
  }

  void sigtermDuringARunSavesTheSettingsAndEndsTheHtmlLog() {
    QTcpServer server;
    const QString logFile = qEnvironmentVariable("TAPLINE_TEST_HOME") + QStringLiteral("/sigterm.html");
    // Removed first so the file read below can only come from this run.
    QFile::remove(logFile);
    auto w = Open();
    SetFields(w.get(), ServerPort(server), logFile);
    Control<QPushButton>(w.get(), "ButtonStart")->click();
    QTRY_VERIFY(w->RelayEngine().Started());
    // Nothing is saved while running, so the values found after the signal prove that the SIGTERM
    // handling wrote them.
    QVERIFY(UserSettings()->value(QStringLiteral("Log File")).toString().isEmpty());
    ::kill(::getpid(), SIGTERM);
    QTRY_VERIFY(!w->isVisible());
    QVERIFY(w->RelayEngine().Started() == 0);
    QCOMPARE(UserSettings()->value(QStringLiteral("Log File")).toString(), logFile);
    QCOMPARE(UserSettings()->value(QStringLiteral("Remote Host")).toString(), QStringLiteral("127.0.0.1"));
    QFile file(logFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray html = file.readAll();
    QVERIFY(html.contains("Stopped by user"));
    // The log must end with the closing tags, shown as the last 80 bytes if not.
    QVERIFY2(html.endsWith("</body>\r\n</html>\r\n"), html.right(80).constData());
  }

  void sighupWithADialogUpClosesWithoutTheQuestion() {
    QTcpServer server;
    auto w = Open();
    SetFields(w.get(), ServerPort(server));
    Control<QPushButton>(w.get(), "ButtonStart")->click();
    QTRY_VERIFY(w->RelayEngine().Started());
    bool raised = false;
    // A zero timer fires once the About box's modal loop is running; it confirms a box is up and
    // then raises SIGHUP from inside that loop.
    QTimer::singleShot(0, [&] {
      QVERIFY(QApplication::activeModalWidget() != nullptr);
      raised = true;
      ::kill(::getpid(), SIGHUP);
    });
    Control<QAction>(w.get(), "aboutAction")->trigger();  // returns once the signal has dismissed it
    // Proves the timer ran while the box was shown, not after it closed.
    QVERIFY(raised);
    QTRY_VERIFY(!w->isVisible());
    QVERIFY(w->RelayEngine().Started() == 0);
  }

  // Qt's own options such as -reverse or -style must be rejected by the program's grammar like any
  // unknown option, not taken by Qt.
  void qtOptionsGoThroughTheGrammar() {
    // In the program: the usage message, said on standard error before the box is shown.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TAPLINE_PATH), {QStringLiteral("h"), QStringLiteral("80"), QStringLiteral("8080"),
                                           QStringLiteral("-reverse")});
    QVERIFY(p.waitForStarted());
    QByteArray said;
    // Standard error is accumulated across polls, since the message may arrive in pieces; the wait
    // also ends if the program exits early.
    QTRY_VERIFY_WITH_TIMEOUT((said += p.readAllStandardError()).contains("Unknown option -reverse\nUsage: TAPLINE <remote host>") ||
                                 p.state() == QProcess::NotRunning,
                             20000);
    // Still running means the program is waiting on its usage box instead of having exited, so it
    // is killed here.
    QVERIFY(p.state() == QProcess::Running);  // the usage box is up
    p.kill();
    p.waitForFinished();
    // And the box itself, as the program entry opens it.
    DialogDriver driver;
    for (const char* option : {"-reverse", "-style", "-platform", "-geometry"}) {
      // In process, each option makes OpenMainWindow return no window; the driver records the
      // message box each attempt shows, four in all.
      auto w = shell::OpenMainWindow({"h", "80", "8080", option, "fusion"});
      QVERIFY(!w);
    }
    QCOMPARE(driver.boxes.size(), 4u);
    QVERIFY(driver.boxes[0].text.startsWith(QStringLiteral("Unknown option -reverse\nUsage: TAPLINE <remote host>")));
    // -reverse was only reported, never applied to the application's layout direction.
    QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
  }

  void helpAndVersionOnBothPrograms() {
    for (const QString& program : {QStringLiteral(TAPLINE_PATH), QStringLiteral(TAPLINE_CLI_PATH)}) {
      // The expected usage line names the program, so the window build and the "-cli" build are
      // told apart by the path's suffix.
      const bool window = !program.endsWith(QStringLiteral("-cli"));
      for (const QString& option : {QStringLiteral("--help"), QStringLiteral("-h")}) {
        Run run = RunProgram(program, {option}, false);
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.err.isEmpty());
        QVERIFY(run.out.startsWith(window ? QStringLiteral("Usage: tapline <remote host>")
                                          : QStringLiteral("Usage: tapline-cli <remote host>")));
        // Every option and the exit-status section must appear in the usage text of both programs.
        for (const char* listed : {"-file", "-size", "-detail", "-auto", "-hexonly", "--help", "--version",
                                   "Exit status"}) {
          QVERIFY2(run.out.contains(QString::fromLatin1(listed)), listed);
        }
      }
      Run version = RunProgram(program, {QStringLiteral("--version")}, false);
      QCOMPARE(version.exitCode, 0);
      QVERIFY(version.out.contains(QStringLiteral(" 2.83\n")));
      // After the positional texts too; an option's value is no request.
      Run late = RunProgram(program, {QStringLiteral("h"), QStringLiteral("80"), QStringLiteral("0"), QStringLiteral("--help")}, false);
      QCOMPARE(late.exitCode, 0);
      QVERIFY(late.out.contains(QStringLiteral("Usage: ")));
    }
  }

  void eachAltKeyReachesOneTarget() {
    auto w = Open();
    // Captions grouped by Alt key, from the menu bar's menus and then from the visible labels with
    // buddies, buttons and group boxes.
    std::map<QChar, QStringList> targets;
    for (QAction* menu : Control<QMenuBar>(w.get(), "menuBar")->actions()) {
      if (!Mnemonic(menu->text()).isNull()) targets[Mnemonic(menu->text())].append(menu->text());
    }
    for (QWidget* c : w->findChildren<QWidget*>()) {
      // Hidden controls are skipped, as their Alt keys cannot be reached.
      if (!c->isVisibleTo(w.get())) continue;
      QString text;
      // A label without a buddy has no target for its Alt key, so it is left out.
      if (auto* label = qobject_cast<QLabel*>(c); label && label->buddy()) text = label->text();
      if (auto* button = qobject_cast<QAbstractButton*>(c)) text = button->text();
      if (auto* group = qobject_cast<QGroupBox*>(c)) text = group->title();
      if (!Mnemonic(text).isNull()) targets[Mnemonic(text)].append(text);
    }
    // Each key must lead to exactly one caption; a failure lists the captions that share it.
    for (const auto& [key, captions] : targets) QVERIFY2(captions.size() == 1, qPrintable(captions.join(u',')));
    QCOMPARE(Control<QMenu>(w.get(), "actionMenu")->title(), QStringLiteral("A&ction"));
    QCOMPARE(Control<QGroupBox>(w.get(), "GroupBoxParameters")->title(), QStringLiteral("Para&meters"));
    // Alt+P reaches the Remote Port field, Alt+M the parameters' first field, Alt+A pauses a run.
    LogViewOf(w.get())->setFocus();
    QTest::keyClick(w.get(), Qt::Key_M, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), Control<QWidget>(w.get(), "EditRemoteHost"));
    QTest::keyClick(w.get(), Qt::Key_P, Qt::AltModifier);
    QCOMPARE(QApplication::focusWidget(), Control<QWidget>(w.get(), "EditRemotePort"));
    QTcpServer server;
    SetFields(w.get(), ServerPort(server));
    Control<QPushButton>(w.get(), "ButtonStart")->click();
    QTRY_VERIFY(w->RelayEngine().Started());
    // A button's Alt key clicks it (after the click's animation); an ambiguous one would only focus it.
    QTest::keyClick(w.get(), Qt::Key_A, Qt::AltModifier);
    // Focus not landing on Pause shows the key clicked the button; with a second target for A it
    // would only have focused it.
    QVERIFY(QApplication::focusWidget() != Control<QWidget>(w.get(), "ButtonPause"));
    QTRY_VERIFY(w->RelayEngine().Paused() != 0);
    QCOMPARE(w->StatusText(2), QStringLiteral("Paused"));
    // Ctrl+Q quits, as Exit does (here with the close question, answered No).
    DialogDriver driver(QMessageBox::No);
    QTest::keyClick(w.get(), Qt::Key_Q, Qt::ControlModifier);
    QCOMPARE(driver.boxes.size(), 1u);
    QVERIFY(w->isVisible());
    Control<QPushButton>(w.get(), "ButtonStop")->click();
    QVERIFY(w->RelayEngine().Started() == 0);
    w->activateWindow();  // the offscreen platform does not give it back after the box
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    // After Stop there is no question, so Ctrl+Q closes the window directly.
    QTest::keyClick(w.get(), Qt::Key_Q, Qt::ControlModifier);
    QVERIFY(!w->isVisible());
  }

  void findAndFilter() {
    auto w = Open();
    auto* view = LogViewOf(w.get());
    Insert(w.get(), "12/08/26 13:00:00.000; Local Port (8080) opened\r\n", log::MessageLine);
    Insert(w.get(), "12/08/26 13:00:01.000; 5: Client connected; 127.0.0.1:40000\r\n", log::MessageLine);
    Insert(w.get(), "12/08/26 13:00:01.000; 7: Client connected; 127.0.0.1:40002\r\n", log::MessageLine);
    Insert(w.get(), "12/08/26 13:00:01.001; 5: Client to Server (16 bytes)\r\n", log::InformLine);
    Insert(w.get(), "GET / HTTP/1.1\r\n", log::DataLine);
    Insert(w.get(), "12/08/26 13:00:01.002; 7: Client to Server (20 bytes)\r\n", log::InformLine);
    Insert(w.get(), "get /index HTTP/1.1\r\n", log::DataLine);

    // Ctrl+F shows the find bar and puts focus in its text field.
    QTest::keyClick(w.get(), Qt::Key_F, Qt::ControlModifier);
    auto* bar = Control<QWidget>(w.get(), "FindBar");
    QVERIFY(bar->isVisible());
    auto* text = Control<QLineEdit>(w.get(), "FindText");
    QCOMPARE(QApplication::focusWidget(), text);
    auto* count = Control<QLabel>(w.get(), "FindCount");
    QTest::keyClicks(text, QStringLiteral("get"));
    // Case-insensitive by default, "get" matches "GET / HTTP/1.1" and "get /index HTTP/1.1", so
    // two matches, and the first is selected.
    QCOMPARE(count->text(), QStringLiteral("1 of 2"));
    QCOMPARE(view->textCursor().selectedText(), QStringLiteral("GET"));
    QTest::keyClick(w.get(), Qt::Key_F3);
    QCOMPARE(count->text(), QStringLiteral("2 of 2"));
    QCOMPARE(view->textCursor().selectedText(), QStringLiteral("get"));
    QTest::keyClick(w.get(), Qt::Key_F3);
    // Going past the last match wraps to the first and says so; Shift+F3 goes back across the wrap
    // to 2.
    QCOMPARE(count->text(), QStringLiteral("1 of 2, wrapped"));
    QTest::keyClick(w.get(), Qt::Key_F3, Qt::ShiftModifier);
    QCOMPARE(count->text(), QStringLiteral("2 of 2, wrapped"));
    // Enter in the find text finds the next match and starts nothing.
    QTest::keyClick(text, Qt::Key_Return);
    QCOMPARE(count->text(), QStringLiteral("1 of 2, wrapped"));
    QVERIFY(w->RelayEngine().Started() == 0);
    Control<QCheckBox>(w.get(), "FindCase")->setChecked(true);
    QTest::keyClick(w.get(), Qt::Key_F3);
    // With case on, only the lower-case data line matches.
    QCOMPARE(count->text(), QStringLiteral("1 of 1"));
    QCOMPARE(view->textCursor().selectedText(), QStringLiteral("get"));
    text->setText(QStringLiteral("nowhere"));
    QTest::keyClick(w.get(), Qt::Key_F3);
    QCOMPARE(count->text(), QStringLiteral("No matches"));
    Control<QCheckBox>(w.get(), "FindCase")->setChecked(false);

    // One connection: its time-stamped lines and the data lines after them.
    auto* mode = Control<QComboBox>(w.get(), "FilterMode");
    auto* socket = Control<QSpinBox>(w.get(), "FilterSocket");
    socket->setValue(7);
    // Index 2 filters by the spin box's socket: lines stamped "7:" and the data lines after them,
    // e.g. the "get /index" line that follows socket 7's "Client to Server"; the "Local Port
    // opened" line carries no socket and is hidden.
    mode->setCurrentIndex(2);
    QCOMPARE(ShownLines(view), (QStringList{QStringLiteral("12/08/26 13:00:01.000; 7: Client connected; 127.0.0.1:40002"),
                                            QStringLiteral("12/08/26 13:00:01.002; 7: Client to Server (20 bytes)"),
                                            QStringLiteral("get /index HTTP/1.1")}));
    text->setText(QStringLiteral("get"));
    QTest::keyClick(w.get(), Qt::Key_F3);
    QCOMPARE(count->text(), QStringLiteral("1 of 1, wrapped"));
    // Lines that arrive while the filter is on are filtered too.
    Insert(w.get(), "12/08/26 13:00:02.000; 5: Client disconnected\r\n", log::MessageLine);
    Insert(w.get(), "12/08/26 13:00:02.000; 7: Client disconnected\r\n", log::MessageLine);
    // Three lines as before plus socket 7's "Client disconnected".
    QCOMPARE(ShownLines(view).size(), 4);
    QCOMPARE(ShownLines(view).last(), QStringLiteral("12/08/26 13:00:02.000; 7: Client disconnected"));
    socket->setValue(5);
    // Socket 5 also shows four: connected, client to server, its "GET /" data line third, and
    // disconnected.
    QCOMPARE(ShownLines(view).size(), 4);
    QCOMPARE(ShownLines(view).at(2), QStringLiteral("GET / HTTP/1.1"));
    // No data lines.
    mode->setCurrentIndex(1);
    // Index 1 drops only data lines: nine lines minus the two HTTP lines leave seven.
    QCOMPARE(ShownLines(view).size(), 7);
    QVERIFY(!ShownLines(view).join(u'\n').contains(QStringLiteral("HTTP/1.1")));
    // Esc closes the bar and shows every line again.
    QTest::keyClick(text, Qt::Key_Escape);
    QVERIFY(!bar->isVisible());
    // All nine inserted lines, with the filter back to All.
    QCOMPARE(ShownLines(view).size(), 9);
    QCOMPARE(view->Filter(), shell::LogViewWidget::LineFilter::All);
  }

  void placeAndMaximisedStateAreRestored() {
    {
      auto s = UserSettings();
      s->setValue(QStringLiteral("Width"), 640);
      s->setValue(QStringLiteral("Height"), 420);
      s->setValue(QStringLiteral("Left"), 30);
      s->setValue(QStringLiteral("Top"), 40);
    }
    auto w = Open();
    QCOMPARE(w->pos(), QPoint(30, 40));
    QVERIFY(!w->isMaximized());
    // Moved and then maximised; the saved Width and Height must stay the normal size of 640 by
    // 420, not the maximised one, with Maximized set to 1.
    w->move(50, 60);
    w->showMaximized();
    QTRY_VERIFY(w->isMaximized());
    w->close();
    auto s = UserSettings();
    QCOMPARE(s->value(QStringLiteral("Maximized")).toInt(), 1);
    QCOMPARE(s->value(QStringLiteral("Width")).toInt(), 640);
    QCOMPARE(s->value(QStringLiteral("Height")).toInt(), 420);
    auto again = Open();
    QVERIFY(again->isMaximized());
  }

  void helpPageIsFoundWhereLinuxKeepsIt() {
    // Not beside the program (the test's folder) but under the data folder's doc/tapline/, as
    // share/doc/tapline/ of an installation is.
    const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/doc/tapline");
    QDir().mkpath(folder);
    QFile page(folder + QStringLiteral("/tapline.html"));
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.write("<html></html>");
    page.close();
    // Records the URLs the window asks the desktop to open instead of opening them.
    UrlCatcher urls;
    auto w = Open();
    QTest::keyClick(w.get(), Qt::Key_F1);
    QCOMPARE(urls.opened, QList<QUrl>{QUrl::fromLocalFile(folder + QStringLiteral("/tapline.html"))});
    // Removed so later tests see no help page there.
    QFile::remove(folder + QStringLiteral("/tapline.html"));
  }

  void connectionOptionsReachTheRunAndTheSettings() {
    QTcpServer server;
    QTemporaryDir dir;
    const QString capture = dir.filePath(QStringLiteral("run.pcapng"));
    {
      auto w = Open();
      SetFields(w.get(), ServerPort(server));
      // The dialog is modal: fill it in from the event loop once it is up.
      bool filled = false;
      // The options dialog is modal and trigger() blocks, so the fields are filled from a timer
      // that fires while the dialog is up.
      QTimer::singleShot(50, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog != nullptr && dialog->objectName() == QStringLiteral("ConnectionOptionsDialog"));
        dialog->findChild<QLineEdit*>(QStringLiteral("EditListenAddress"))->setText(QStringLiteral("127.0.0.1"));
        dialog->findChild<QLineEdit*>(QStringLiteral("EditCaptureFile"))->setText(capture);
        dialog->findChild<QSpinBox*>(QStringLiteral("SpinConnectTimeout"))->setValue(7);
        filled = true;
        dialog->accept();
      });
      Control<QAction>(w.get(), "connectionOptionsAction")->trigger();
      QVERIFY(filled);
      // Unchecks the host rewrite, to be found unchecked in the next window.
      Control<QAction>(w.get(), "rewriteHostAction")->trigger();  // off
      Control<QPushButton>(w.get(), "ButtonStart")->click();
      QTRY_VERIFY(w->RelayEngine().Listening());
      QTRY_VERIFY(LogViewOf(w.get())->Text().contains(QStringLiteral(") opened on 127.0.0.1")));
      // Starting the run creates the capture file named in the dialog.
      QVERIFY(QFile::exists(capture));
      Control<QPushButton>(w.get(), "ButtonStop")->click();
      w->close();
    }
    // The next window starts with them.
    auto w = Open();
    QVERIFY(!Control<QAction>(w.get(), "rewriteHostAction")->isChecked());
    // The next window's dialog must show all three values; it is rejected so nothing is changed.
    QTimer::singleShot(50, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      QCOMPARE(dialog->findChild<QLineEdit*>(QStringLiteral("EditListenAddress"))->text(), QStringLiteral("127.0.0.1"));
      QCOMPARE(dialog->findChild<QLineEdit*>(QStringLiteral("EditCaptureFile"))->text(), capture);
      QCOMPARE(dialog->findChild<QSpinBox*>(QStringLiteral("SpinConnectTimeout"))->value(), 7);
      dialog->reject();
    });
    Control<QAction>(w.get(), "connectionOptionsAction")->trigger();
  }

  void homePageThatCannotBeOpenedIsSaid() {
    // No handler and no desktop here: the platform cannot hand the address to a browser.
    auto w = Open();
    DialogDriver driver;
    Control<QAction>(w.get(), "homePageAction")->trigger();
    // Skipped, not failed, where the platform did manage to hand the address on.
    if (driver.boxes.empty()) QSKIP("this platform opened the address");
    QVERIFY(driver.boxes[0].text.contains(QStringLiteral("http://www.fenwold.example/tapline/")));
  }
};

// A main provided by the window fixture.
TAPLINE_WINDOW_TEST_MAIN(DesktopTest)
#include "desktop_test.moc"
