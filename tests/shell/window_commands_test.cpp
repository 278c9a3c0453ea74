// The main window's commands: edit commands and their enabling by focus, the log view's pop-up menu,
// Hex Only, Browse, Help > Contents, the home page and the About box.
#include <QAction>
#include <QContextMenuEvent>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTcpServer>
#include <QTextCursor>
#include <QToolButton>

#include "shell/about_dialog.h"
#include "tests/shell/window_fixture.h"

using namespace tapline;
using namespace tapline::test;

namespace {

// Enabled state of the five edit commands, in the same order as the arguments to Expect.
struct Enabled {
  bool undo, cut, copy, paste, selectAll;
};

// The edit commands once the idle update has run: menu items and tool buttons must agree.
Enabled EditCommands(MainWindow* w) {
  QTest::qWait(1);  // lets the zero-time idle update run
  // Remaining posted events run too, so the enabling read below reflects the current focus,
  // selection and clipboard.
  QApplication::processEvents();
  Enabled e{Control<QAction>(w, "undoAction")->isEnabled(), Control<QAction>(w, "cutAction")->isEnabled(),
            Control<QAction>(w, "copyAction")->isEnabled(), Control<QAction>(w, "pasteAction")->isEnabled(),
            Control<QAction>(w, "selectAllAction")->isEnabled()};
  // Only Cut, Copy and Paste have tool buttons to compare here; on disagreement all five come back
  // true, a value no test in this file expects, so the comparison fails after the warning.
  if (Control<QToolButton>(w, "cutToolButton")->isEnabled() != e.cut ||
      Control<QToolButton>(w, "copyToolButton")->isEnabled() != e.copy ||
      Control<QToolButton>(w, "pasteToolButton")->isEnabled() != e.paste) {
    qWarning("tool buttons and menu items disagree");
    return Enabled{true, true, true, true, true};
  }
  return e;
}

// Compared as text so that a failing QCOMPARE prints every flag of both sides.
QString Describe(const Enabled& e) {
  return QStringLiteral("undo=%1 cut=%2 copy=%3 paste=%4 selectAll=%5")
      .arg(e.undo).arg(e.cut).arg(e.copy).arg(e.paste).arg(e.selectAll);
}

// Builds the expected text in the same form Describe gives.
QString Expect(bool undo, bool cut, bool copy, bool paste, bool selectAll) {
  return Describe(Enabled{undo, cut, copy, paste, selectAll});
}

// Lays text straight into the log view in the data colour.
void Insert(MainWindow* w, const std::string& text) { w->InsertAtEnd(text.data(), text.size(), log::DataLine); }

// A right-click on the log view, as the window system reports it.
void RightClick(shell::LogViewWidget* view) {
  // The point is in viewport coordinates and the global position is derived from it; sendEvent
  // delivers the event before returning.
  QPoint at(20, 20);
  QContextMenuEvent e(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
  QApplication::sendEvent(view->viewport(), &e);
}

}  // namespace

// Each private slot is one test case run by QtTest, with init run before each of them.
class WindowCommandsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    ForgetSettings();
    // The clipboard is cleared so Paste starts disabled unless a test puts text there itself.
    QApplication::clipboard()->clear();
  }

  void editCommandsInAnEntryField() {
    auto w = Open();
    auto* host = Control<QLineEdit>(w.get(), "EditRemoteHost");
    host->setFocus();
    // QTRY because focus arrives through the event loop.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(host));
    // Empty field, empty clipboard: nothing to do.
    QCOMPARE(Describe(EditCommands(w.get())), Expect(false, false, false, false, false));
    QTest::keyClicks(host, QStringLiteral("relay.example"));
    // Typing gives something to undo and to select, but with no selection there is nothing to cut
    // or copy.
    QCOMPARE(Describe(EditCommands(w.get())), Expect(true, false, false, false, true));
    host->setSelection(0, 6);
    // The first six characters, "relay.", are selected; the clipboard is still empty, so Paste
    // stays off.
    QCOMPARE(Describe(EditCommands(w.get())), Expect(true, true, true, false, true));
    // Ctrl+X cuts the selection.
    QTest::keyClick(host, Qt::Key_X, Qt::ControlModifier);
    QCOMPARE(host->text(), QStringLiteral("example"));
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("relay."));
    // Cutting put text on the clipboard, so Paste turns on, and nothing is selected now.
    QCOMPARE(Describe(EditCommands(w.get())), Expect(true, false, false, true, true));
    // Select All through the menu, then it has nothing left to do.
    Control<QAction>(w.get(), "selectAllAction")->trigger();
    QCOMPARE(host->selectedText(), QStringLiteral("example"));
    // Select All turns off once the whole field is selected.
    QCOMPARE(Describe(EditCommands(w.get())), Expect(true, true, true, true, false));
    // Paste through the tool button replaces the selection; Undo through the menu takes it back.
    Control<QToolButton>(w.get(), "pasteToolButton")->click();
    QCOMPARE(host->text(), QStringLiteral("relay."));
    Control<QAction>(w.get(), "undoAction")->trigger();
    QCOMPARE(host->text(), QStringLiteral("example"));
    // Copy and Cut through the tool buttons act on the focused field.
    host->setSelection(0, 3);
    Control<QToolButton>(w.get(), "copyToolButton")->click();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("exa"));
    Control<QToolButton>(w.get(), "cutToolButton")->click();
    QCOMPARE(host->text(), QStringLiteral("mple"));
    // Clicking a tool button leaves the focus in the field it acted on.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(host));
  }

  void editCommandsInTheLogView() {
    auto w = Open();
    QApplication::clipboard()->setText(QStringLiteral("on the clipboard"));
    Insert(w.get(), "first line\r\nsecond line\r\n");
    auto* view = LogViewOf(w.get());
    view->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(view));
    // Read-only: no cut, no paste, even with text on the clipboard.
    QCOMPARE(Describe(EditCommands(w.get())), Expect(false, false, false, false, true));
    QTextCursor selection(view->document());
    // Positions 6 to 10 cover "line" in "first line".
    selection.setPosition(6);
    selection.setPosition(10, QTextCursor::KeepAnchor);
    view->setTextCursor(selection);
    QCOMPARE(Describe(EditCommands(w.get())), Expect(false, false, true, false, true));
    Control<QAction>(w.get(), "copyAction")->trigger();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("line"));
    Control<QAction>(w.get(), "selectAllAction")->trigger();
    // With everything selected, the selection length equals the view's character count, and Select
    // All turns off while Copy stays on.
    QCOMPARE(view->SelectionLength(), view->CharacterCount());
    QCOMPARE(Describe(EditCommands(w.get())), Expect(false, false, true, false, false));
  }

  void editCommandsOnAButton() {
    auto w = Open();
    QApplication::clipboard()->setText(QStringLiteral("text"));
    Insert(w.get(), "some log\r\n");
    auto* browse = Control<QPushButton>(w.get(), "ButtonBrowse");
    browse->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(browse));
    // With a button focused, no edit command has anything to act on, even with log text and
    // clipboard text present.
    QCOMPARE(Describe(EditCommands(w.get())), Expect(false, false, false, false, false));
  }

  void clipboardChangesPasteEnabling() {
    auto w = Open();
    auto* port = Control<QLineEdit>(w.get(), "EditRemotePort");
    port->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(port));
    QVERIFY(!EditCommands(w.get()).paste);
    QApplication::clipboard()->setText(QStringLiteral("8080"));
    // Paste follows a clipboard change without any change of focus; QTRY waits for it to take
    // effect.
    QTRY_VERIFY(Control<QAction>(w.get(), "pasteAction")->isEnabled());
  }

  void readOnlyFieldsWhileRunning() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // The three values go to the host and port fields, as StartListening fills them by hand.
    auto w = Open({"127.0.0.1", std::to_string(server.serverPort()), "0"});
    QApplication::clipboard()->setText(QStringLiteral("text"));
    Control<QPushButton>(w.get(), "ButtonStart")->click();
    QVERIFY(w->RelayEngine().Started());
    auto* host = Control<QLineEdit>(w.get(), "EditRemoteHost");
    host->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(host));
    host->setSelection(0, 3);
    // While running, the host field is read-only: Copy and Select All remain, and Cut, Paste and
    // Undo do not.
    QCOMPARE(Describe(EditCommands(w.get())), Expect(false, false, true, false, true));
    QTest::keyClick(host, Qt::Key_X, Qt::ControlModifier);
    // Ctrl+X changes nothing in a read-only field.
    QCOMPARE(host->text(), QStringLiteral("127.0.0.1"));
  }

  void popupMenuEnabling() {
    auto w = Open();
    auto* view = LogViewOf(w.get());
    // The pop-up has its own Copy and Select All actions, separate from the main edit commands.
    auto* popup = Control<QMenu>(w.get(), "logViewMenu");
    auto* copy = Control<QAction>(w.get(), "logViewCopyAction");
    auto* selectAll = Control<QAction>(w.get(), "logViewSelectAllAction");
    // Right-click on an empty view.
    RightClick(view);
    // The pop-up appears through the event loop, hence QTRY.
    QTRY_VERIFY(popup->isVisible());
    // An empty view has nothing to copy or select.
    QVERIFY(!copy->isEnabled());
    QVERIFY(!selectAll->isEnabled());
    popup->close();
    Insert(w.get(), "abc\r\ndef\r\n");
    RightClick(view);
    QTRY_VERIFY(popup->isVisible());
    QVERIFY(!copy->isEnabled());
    // Text but no selection: only Select All is on.
    QVERIFY(selectAll->isEnabled());
    popup->close();
    // The pop-up's commands act on the log view whatever has the focus.
    Control<QLineEdit>(w.get(), "EditLogFile")->setFocus();
    selectAll->trigger();
    // Select All from the pop-up selects the log view even though the file field has focus.
    QCOMPARE(view->SelectionLength(), view->CharacterCount());
    RightClick(view);
    QTRY_VERIFY(popup->isVisible());
    QVERIFY(copy->isEnabled());
    popup->close();
    Control<QLineEdit>(w.get(), "EditLogFile")->setFocus();
    copy->trigger();
    // Copy from the pop-up copies the view's selection, with its breaks as LF.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("abc\ndef\n"));
    // Its items show the sizes and details as checked in the main menu.
    QCOMPARE(Control<QMenu>(w.get(), "logViewSizeMenu")->actions().size(), 5);
    QCOMPARE(Control<QMenu>(w.get(), "logViewDetailMenu")->actions().size(), 3);
  }

  void hexOnlyTogglesOnlyWhileStopped() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    auto w = Open({"127.0.0.1", std::to_string(server.serverPort()), "0"});
    auto* hexOnly = Control<QAction>(w.get(), "hexOnlyAction");
    // Hex Only is set on the engine and shown as a check mark.
    hexOnly->trigger();
    QVERIFY(w->RelayEngine().HexOnly());
    QVERIFY(hexOnly->isChecked());
    Control<QPushButton>(w.get(), "ButtonStart")->click();
    // Starting the relay disables the item.
    QVERIFY(!hexOnly->isEnabled());
    hexOnly->trigger();  // a disabled item does nothing
    QVERIFY(w->RelayEngine().HexOnly());
    Control<QPushButton>(w.get(), "ButtonStop")->click();
    // Stopping enables it again, and triggering it turns the engine's setting off.
    QVERIFY(hexOnly->isEnabled());
    hexOnly->trigger();
    QVERIFY(!w->RelayEngine().HexOnly());
    QVERIFY(!hexOnly->isChecked());
  }

  void browseStartsInTheDocumentsFolder() {
    const QString documents = qEnvironmentVariable("TAPLINE_TEST_HOME") + QStringLiteral("/Documents");
    // The Tapline folder is removed first, so the later check that it is a folder shows that
    // Browse made it.
    QDir(documents + QStringLiteral("/Tapline")).removeRecursively();
    auto w = Open();
    DialogDriver driver;
    QString folder;
    QStringList filters;
    QString filter;
    QString suffix;
    QString title;
    bool saving = false;
    bool readOnly = true;
    // Called by the driver for the file dialog: it records the settings the dialog opened with,
    // then picks "capture" in the shown folder and accepts.
    driver.onFileDialog = [&](QFileDialog& d) {
      folder = d.directory().absolutePath();
      filters = d.nameFilters();
      filter = d.selectedNameFilter();
      suffix = d.defaultSuffix();
      title = d.windowTitle();
      saving = d.acceptMode() == QFileDialog::AcceptSave;
      readOnly = d.testOption(QFileDialog::ReadOnly);
      d.selectFile(folder + QStringLiteral("/capture"));
      static_cast<QDialog&>(d).accept();  // QFileDialog::accept, reached through the public base
    };
    Control<QPushButton>(w.get(), "ButtonBrowse")->click();
    // Exactly one file dialog was shown.
    QCOMPARE(driver.fileDialogs, 1);
    QCOMPARE(title, QStringLiteral("Browse"));
    QVERIFY(saving);
    QVERIFY(!readOnly);
    QCOMPARE(folder, QDir(documents + QStringLiteral("/Tapline")).absolutePath());
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(filters, (QStringList{QStringLiteral("Web Pages (*.htm *.html)"), QStringLiteral("Text Files (*.txt)"),
                                   QStringLiteral("All Files (*)")}));
    QCOMPARE(filter, QStringLiteral("Web Pages (*.htm *.html)"));
    // The default suffix is txt even though Web Pages is the selected filter, which is why the
    // result is capture.txt.
    QCOMPARE(suffix, QStringLiteral("txt"));
    // The chosen name, completed with the default extension, becomes the field's text; no file is made.
    const QString chosen = Control<QLineEdit>(w.get(), "EditLogFile")->text();
    QCOMPARE(QFileInfo(chosen).fileName(), QStringLiteral("capture.txt"));
    QVERIFY(!QFileInfo::exists(chosen));
    // After a choice, focus moves to the file field.
    QCOMPARE(w->focusWidget(), Control<QWidget>(w.get(), "EditLogFile"));
  }

  void browseStartsFromTheNameInTheField() {
    QDir scratch(qEnvironmentVariable("TAPLINE_TEST_HOME"));
    scratch.mkpath(QStringLiteral("logs"));
    const QString current = scratch.absoluteFilePath(QStringLiteral("logs/run.htm"));
    // "-file" fills the file field with a path in a folder of its own.
    auto w = Open({"h", "1", "2", "-file", current.toStdString()});
    DialogDriver driver;
    QString folder;
    QStringList selected;
    driver.onFileDialog = [&](QFileDialog& d) {
      folder = d.directory().absolutePath();
      selected = d.selectedFiles();
      d.reject();
    };
    Control<QPushButton>(w.get(), "ButtonBrowse")->click();
    QCOMPARE(folder, scratch.absoluteFilePath(QStringLiteral("logs")));
    // The dialog opens in that file's folder with the file already selected.
    QCOMPARE(selected, QStringList{current});
    // Cancelled: the field is as it was.
    QCOMPARE(Control<QLineEdit>(w.get(), "EditLogFile")->text(), current);
  }

  void contentsOpensTheHelpPageWhenItExists() {
    const QString folder = qEnvironmentVariable("TAPLINE_TEST_HOME") + QStringLiteral("/install");
    QDir().mkpath(folder);
    // The page is removed first and InstallDir points at the folder, so the first lookup finds no
    // page.
    QFile::remove(folder + QStringLiteral("/tapline.html"));
    MachineSettings()->setValue(QStringLiteral("InstallDir"), folder);
    // UrlCatcher records the addresses the window asks to open, for the checks to read.
    UrlCatcher urls;
    auto w = Open();
    {
      // Without the page anywhere, a message box says so and names where it was looked for.
      DialogDriver driver;
      // F1 reaches Contents, as the menu item does later.
      QTest::keyClick(w.get(), Qt::Key_F1);
      QVERIFY(urls.opened.isEmpty());
      // Only one box is shown, and its text names both the install-folder path and a /share/doc
      // path.
      QCOMPARE(driver.boxes.size(), 1u);
      QVERIFY(driver.boxes[0].text.contains(QStringLiteral("could not be found")));
      QVERIFY(driver.boxes[0].text.contains(folder + QStringLiteral("/tapline.html")));
      QVERIFY(driver.boxes[0].text.contains(QStringLiteral("/share/doc/tapline/tapline.html")));
    }
    QFile page(folder + QStringLiteral("/tapline.html"));
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.write("<html></html>");
    page.close();
    Control<QAction>(w.get(), "contentsAction")->trigger();
    // Once the page exists, Contents opens it as a local file address.
    QCOMPARE(urls.opened, QList<QUrl>{QUrl::fromLocalFile(folder + QStringLiteral("/tapline.html"))});
  }

  void homePageAndAboutBox() {
    UrlCatcher urls;
    auto w = Open();
    Control<QAction>(w.get(), "homePageAction")->trigger();
    // Home Page opens the program's web address.
    QCOMPARE(urls.opened, QList<QUrl>{QUrl(QStringLiteral("http://www.fenwold.example/tapline/"))});

    bool checked = false;
    // The About box runs modally, so this timer fires inside its event loop while the trigger
    // below has not yet returned; the checks run against the open box.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<shell::AboutDialog*>(QApplication::activeModalWidget());
      QVERIFY(box != nullptr);
      QCOMPARE(box->windowTitle(), QStringLiteral("About Tapline"));
      // 285 by 133, or larger when the font needs it.
      QVERIFY(box->width() >= 285 && box->height() >= 133);
      // Equal minimum and maximum sizes keep the box from being resized.
      QCOMPARE(box->minimumSize(), box->maximumSize());
      auto* name = Control<QLabel>(box, "ProductName");
      QCOMPARE(name->text(), QStringLiteral("Tapline"));
      QVERIFY(name->font().bold());
      QCOMPARE(name->font().pixelSize(), 13);
      auto* version = Control<QLabel>(box, "Version");
      QCOMPARE(version->text(), QStringLiteral("Version 2.83"));
      QVERIFY(version->font().bold());
      QCOMPARE(Control<QLabel>(box, "Company")->text(), QStringLiteral("Fenwold"));
      auto* link = Control<QLabel>(box, "WebAddress");
      QVERIFY(link->text().contains(QStringLiteral("href=\"http://www.fenwold.example/tapline/\"")));
      QVERIFY(link->text().contains(QStringLiteral("underline")));
      // The whole address fits the fixed box.
      QVERIFY(link->geometry().right() < box->width());
      QVERIFY(QFontMetrics(link->font()).horizontalAdvance(QStringLiteral("http://www.fenwold.example/tapline/")) <=
              link->width());
      QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
      QVERIFY(!Control<QLabel>(box, "ProgramIcon")->pixmap().isNull());
      // Activating the link opens the same address again, the second one recorded.
      emit link->linkActivated(QStringLiteral("http://www.fenwold.example/tapline/"));
      auto* close = Control<QPushButton>(box, "OKButton");
      QCOMPARE(close->text(), QStringLiteral("Close"));
      QVERIFY(close->isDefault());
      // Closing ends the modal loop, which lets the trigger return.
      close->click();
      checked = true;
    });
    Control<QAction>(w.get(), "aboutAction")->trigger();
    // checked shows that the timer ran to its end before the trigger returned; a failed check
    // inside returns early and leaves it false.
    QVERIFY(checked);
    QCOMPARE(urls.opened.size(), 2);
    QCOMPARE(urls.opened.last(), QUrl(QStringLiteral("http://www.fenwold.example/tapline/")));
    // The box is freed once it has closed.
    QTRY_VERIFY(w->findChildren<shell::AboutDialog*>().isEmpty());
  }

  void exitClosesTheWindow() {
    auto w = Open();
    // Exit hides the window.
    Control<QAction>(w.get(), "exitAction")->trigger();
    QVERIFY(!w->isVisible());
  }
};

TAPLINE_WINDOW_TEST_MAIN(WindowCommandsTest)
#include "window_commands_test.moc"
