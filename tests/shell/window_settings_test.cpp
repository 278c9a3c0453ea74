// Start-up and shut-down of the main window: the saved settings (read, normalised, written back), the
// installation folder, the command line and its usage box, and the start-up failure of the sockets.
#include <cerrno>

#include <QAction>
#include <QCoreApplication>
#include <QFile>
#include <QLineEdit>

#include "tests/shell/window_fixture.h"

using namespace tapline;
using namespace tapline::test;

namespace {

// Returns "<missing>" when the file cannot be opened, so a before/after comparison still works
// when no settings file exists.
QByteArray FileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The order and spelling match the menu items; each key becomes an action name such as
// "size32KBAction".
const char* const SizeItems[] = {"32KB", "128KB", "512KB", "2MB", "Unlimited"};
const char* const DetailItems[] = {"Low", "Medium", "High"};

// The one checked size item, which must be the same in both menus.
QString CheckedSize(MainWindow* w) {
  // Concatenates every checked key, so no check yields an empty string and two checks yield
  // something like "32KB128KB"; neither matches a single expected name.
  QString found;
  for (const char* key : SizeItems) {
    const QByteArray action = QByteArray("size") + key + "Action";
    bool main = ItemIn(w, "sizeMenu", action.constData())->isChecked();
    bool popup = ItemIn(w, "logViewSizeMenu", action.constData())->isChecked();
    // A mismatch between the main menu and the pop-up menu returns text that never equals an
    // expected item name, so the comparison fails and shows where the menus differ.
    if (main != popup) return QStringLiteral("menus differ at ") + key;
    if (main) found += QString::fromLatin1(key);
  }
  return found;
}

// Same check as CheckedSize for the three detail items, which the pop-up menu shares with the main
// detail menu.
QString CheckedDetail(MainWindow* w) {
  QString found;
  for (const char* key : DetailItems) {
    const QByteArray action = QByteArray("detail") + key + "Action";
    bool main = ItemIn(w, "detailMenu", action.constData())->isChecked();
    bool popup = ItemIn(w, "logViewDetailMenu", action.constData())->isChecked();
    if (main != popup) return QStringLiteral("menus differ at ") + key;
    if (main) found += QString::fromLatin1(key);
  }
  return found;
}

QString Field(MainWindow* w, const char* name) { return Control<QLineEdit>(w, name)->text(); }

}  // namespace

class WindowSettingsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { ForgetSettings(); }

  void defaultsWithoutSettings() {
    auto w = Open();
    // With nothing saved: 32 KB buffer, detail level 2 (High), no hex-only, no wrap, a 630 by 410
    // window and empty fields.
    QCOMPARE(w->BufferSize(), 32768);
    QCOMPARE(w->DetailLevel(), 2u);
    QCOMPARE(CheckedSize(w.get()), QStringLiteral("32KB"));
    QCOMPARE(CheckedDetail(w.get()), QStringLiteral("High"));
    QVERIFY(!Control<QAction>(w.get(), "hexOnlyAction")->isChecked());
    QVERIFY(!LogViewOf(w.get())->Wrap());
    QCOMPARE(w->size(), QSize(630, 410));
    for (const char* name : {"EditRemoteHost", "EditRemotePort", "EditLocalPort", "EditLogFile"}) {
      QCOMPARE(Field(w.get(), name), QString());
    }
  }

  // A saved size is rounded up to the next menu size: up to 32768 (0 and 100 included) gives 32KB,
  // 32769 gives 128KB, 131073 gives 512KB, and anything above 524288 gives 2MB; any negative value
  // means Unlimited, stored as -1; text that is a number counts as that number, while text beyond
  // int32 or not a number falls back to the default.
  void bufferSizeIsNormalised_data() {
    QTest::addColumn<QVariant>("saved");
    QTest::addColumn<int>("used");
    QTest::addColumn<QString>("checked");
    QTest::newRow("100") << QVariant(100) << 32768 << "32KB";
    QTest::newRow("0") << QVariant(0) << 32768 << "32KB";
    QTest::newRow("32768") << QVariant(32768) << 32768 << "32KB";
    QTest::newRow("32769") << QVariant(32769) << 131072 << "128KB";
    QTest::newRow("131072") << QVariant(131072) << 131072 << "128KB";
    QTest::newRow("131073") << QVariant(131073) << 524288 << "512KB";
    QTest::newRow("524289") << QVariant(524289) << 2097152 << "2MB";
    QTest::newRow("600000") << QVariant(600000) << 2097152 << "2MB";
    QTest::newRow("-5") << QVariant(-5) << -1 << "Unlimited";
    QTest::newRow("-1 as text") << QVariant(QStringLiteral("-1")) << -1 << "Unlimited";
    QTest::newRow("beyond int32") << QVariant(QStringLiteral("4294967296")) << 32768 << "32KB";
    QTest::newRow("no number") << QVariant(QStringLiteral("big")) << 32768 << "32KB";
  }

  void bufferSizeIsNormalised() {
    QFETCH(QVariant, saved);
    QFETCH(int, used);
    QFETCH(QString, checked);
    // Stored as the QVariant itself, so the string rows reach the window as text and the number
    // rows as numbers.
    UserSettings()->setValue(QStringLiteral("Buffer Size"), saved);
    auto w = Open();
    QCOMPARE(w->BufferSize(), used);
    QCOMPARE(CheckedSize(w.get()), checked);
  }

  // A detail above 2 checks High in both menus, but the window keeps 7 as its level and closing
  // writes 7 back, not 2.
  void detailAboveTwoChecksHighAndStays() {
    UserSettings()->setValue(QStringLiteral("Detail"), 7);
    auto w = Open();
    QCOMPARE(CheckedDetail(w.get()), QStringLiteral("High"));
    QCOMPARE(w->DetailLevel(), 7u);
    QVERIFY(w->close());
    QCOMPARE(UserSettings()->value(QStringLiteral("Detail")).toInt(), 7);
  }

  void detailOutOfRangeIsAbsent() {
    // A negative detail is treated as if no value were saved, giving the default level 2.
    UserSettings()->setValue(QStringLiteral("Detail"), -1);
    auto w = Open();
    QCOMPARE(w->DetailLevel(), 2u);
  }

  // 1 for Detail means Medium, and 1 for Hex Only and Wrap means on.
  void allTenValuesAreRead() {
    {
      auto s = UserSettings();
      s->setValue(QStringLiteral("Width"), 700);
      s->setValue(QStringLiteral("Height"), 500);
      s->setValue(QStringLiteral("Buffer Size"), 524288);
      s->setValue(QStringLiteral("Detail"), 1);
      s->setValue(QStringLiteral("Remote Host"), QStringLiteral("server.example"));
      s->setValue(QStringLiteral("Remote Port"), QStringLiteral("8080"));
      s->setValue(QStringLiteral("Local Port"), QStringLiteral("9090"));
      s->setValue(QStringLiteral("Log File"), QStringLiteral("/tmp/tapline log.html"));
      s->setValue(QStringLiteral("Hex Only"), 1);
      s->setValue(QStringLiteral("Wrap"), 1);
    }
    auto w = Open();
    QCOMPARE(w->size(), QSize(700, 500));
    QCOMPARE(w->BufferSize(), 524288);
    QCOMPARE(CheckedSize(w.get()), QStringLiteral("512KB"));
    QCOMPARE(CheckedDetail(w.get()), QStringLiteral("Medium"));
    QCOMPARE(Field(w.get(), "EditRemoteHost"), QStringLiteral("server.example"));
    QCOMPARE(Field(w.get(), "EditRemotePort"), QStringLiteral("8080"));
    QCOMPARE(Field(w.get(), "EditLocalPort"), QStringLiteral("9090"));
    QCOMPARE(Field(w.get(), "EditLogFile"), QStringLiteral("/tmp/tapline log.html"));
    QVERIFY(Control<QAction>(w.get(), "hexOnlyAction")->isChecked());
    QVERIFY(w->RelayEngine().HexOnly());
    QVERIFY(LogViewOf(w.get())->Wrap());
    // The same wrap action is an item of both the log buffer menu and the log view's pop-up menu,
    // so one check state shows in both.
    QVERIFY(ItemIn(w.get(), "logBufferMenu", "wrapAction")->isChecked());
    QVERIFY(ItemIn(w.get(), "logViewMenu", "wrapAction")->isChecked());
  }

  // Length limits: host up to 63 characters, remote port up to 7, log file under 256; the local
  // port has no limit here, so its 7 characters are kept.
  void textsBeyondTheirLimitsAreIgnored() {
    {
      auto s = UserSettings();
      s->setValue(QStringLiteral("Remote Host"), QString(64, u'h'));
      s->setValue(QStringLiteral("Remote Port"), QStringLiteral("12345678"));
      s->setValue(QStringLiteral("Local Port"), QStringLiteral("1234567"));
      s->setValue(QStringLiteral("Log File"), QString(256, u'f'));
    }
    auto w = Open();
    QCOMPARE(Field(w.get(), "EditRemoteHost"), QString());
    QCOMPARE(Field(w.get(), "EditRemotePort"), QString());
    QCOMPARE(Field(w.get(), "EditLocalPort"), QStringLiteral("1234567"));
    QCOMPARE(Field(w.get(), "EditLogFile"), QString());
    // 63 characters still fit.
    UserSettings()->setValue(QStringLiteral("Remote Host"), QString(63, u'h'));
    w.reset();
    w = Open();
    QCOMPARE(Field(w.get(), "EditRemoteHost"), QString(63, u'h'));
  }

  void settingsAreSavedOnClose() {
    auto w = Open();
    w->resize(720, 480);
    Control<QLineEdit>(w.get(), "EditRemoteHost")->setText(QStringLiteral("example.net"));
    Control<QLineEdit>(w.get(), "EditRemotePort")->setText(QStringLiteral("443"));
    Control<QLineEdit>(w.get(), "EditLocalPort")->setText(QStringLiteral("8443"));
    Control<QLineEdit>(w.get(), "EditLogFile")->setText(QStringLiteral("/tmp/x.txt"));
    // One item is set through the main menu and the other through the pop-up menu, showing that
    // both routes reach the saved values.
    ItemIn(w.get(), "sizeMenu", "size2MBAction")->trigger();
    ItemIn(w.get(), "logViewDetailMenu", "detailLowAction")->trigger();
    Control<QAction>(w.get(), "hexOnlyAction")->trigger();
    ItemIn(w.get(), "logViewMenu", "wrapAction")->trigger();
    Control<QAction>(w.get(), "exitAction")->trigger();
    // Exit hides the window; the values below are read from the store after it.
    QVERIFY(!w->isVisible());
    auto s = UserSettings();
    QCOMPARE(s->value(QStringLiteral("Width")).toInt(), 720);
    QCOMPARE(s->value(QStringLiteral("Height")).toInt(), 480);
    QCOMPARE(s->value(QStringLiteral("Buffer Size")).toInt(), 2097152);
    QCOMPARE(s->value(QStringLiteral("Detail")).toInt(), 0);
    QCOMPARE(s->value(QStringLiteral("Remote Host")).toString(), QStringLiteral("example.net"));
    QCOMPARE(s->value(QStringLiteral("Remote Port")).toString(), QStringLiteral("443"));
    QCOMPARE(s->value(QStringLiteral("Local Port")).toString(), QStringLiteral("8443"));
    QCOMPARE(s->value(QStringLiteral("Log File")).toString(), QStringLiteral("/tmp/x.txt"));
    QCOMPARE(s->value(QStringLiteral("Hex Only")).toInt(), 1);
    QCOMPARE(s->value(QStringLiteral("Wrap")).toInt(), 1);
    // ... and a new window comes up with them.
    w.reset();
    w = Open();
    QCOMPARE(w->size(), QSize(720, 480));
    QCOMPARE(CheckedSize(w.get()), QStringLiteral("2MB"));
    QCOMPARE(CheckedDetail(w.get()), QStringLiteral("Low"));
    QCOMPARE(Field(w.get(), "EditLocalPort"), QStringLiteral("8443"));
  }

  // A saved text that exceeds its limit is not written at all: the key is removed instead of
  // keeping the old 8080, so the next window starts empty.
  void overlongTextsAreNotSaved() {
    UserSettings()->setValue(QStringLiteral("Local Port"), QStringLiteral("8080"));
    auto w = Open();
    // The Local Port field has no typing limit, so a longer text can reach the save.
    Control<QLineEdit>(w.get(), "EditLocalPort")->setText(QStringLiteral("123456789"));
    QVERIFY(w->close());
    QVERIFY(!UserSettings()->contains(QStringLiteral("Local Port")));
    w.reset();
    w = Open();
    QCOMPARE(Field(w.get(), "EditLocalPort"), QString());
  }

  // Texts given on the command line are shown whole (70 characters here), but typing is clipped:
  // 63 for the host and 7 for the remote port, while the local port takes all 10 typed digits.
  void typingLimitsLeaveLongerProgramTextsWhole() {
    std::string host(70, 'a');
    auto w = Open({host, "80", "0"});
    auto* edit = Control<QLineEdit>(w.get(), "EditRemoteHost");
    QCOMPARE(edit->text().size(), 70);
    edit->clear();
    edit->setFocus();
    QTest::keyClicks(edit, QString(70, u'b'));
    QCOMPARE(edit->text(), QString(63, u'b'));
    auto* port = Control<QLineEdit>(w.get(), "EditRemotePort");
    port->clear();
    QTest::keyClicks(port, QStringLiteral("1234567890"));
    QCOMPARE(port->text(), QStringLiteral("1234567"));
    auto* local = Control<QLineEdit>(w.get(), "EditLocalPort");
    local->clear();
    QTest::keyClicks(local, QStringLiteral("1234567890"));
    QCOMPARE(local->text(), QStringLiteral("1234567890"));
  }

  // Each row gives the first line of the usage box; option values are case-sensitive ("unlimited"
  // and "high" are refused) and missing positional arguments are named.
  void usageErrors_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("problem");
    QTest::newRow("two arguments") << QStringList{"host", "80"} << "Missing <local port>";
    QTest::newRow("one argument") << QStringList{"host"} << "Missing <remote port> <local port>";
    QTest::newRow("-size 64KB") << QStringList{"host", "80", "8080", "-size", "64KB"}
                                << "-size needs one of 32KB, 128KB, 512KB, 2MB, Unlimited (got 64KB)";
    QTest::newRow("-size unlimited") << QStringList{"host", "80", "8080", "-size", "unlimited"}
                                     << "-size needs one of 32KB, 128KB, 512KB, 2MB, Unlimited (got unlimited)";
    QTest::newRow("-file without value") << QStringList{"host", "80", "8080", "-file"} << "-file needs a file name";
    QTest::newRow("-detail high") << QStringList{"host", "80", "8080", "-detail", "high"}
                                  << "-detail needs one of Low, Medium, High (got high)";
    QTest::newRow("unknown option") << QStringList{"host", "80", "8080", "-verbose"} << "Unknown option -verbose";
  }

  void usageErrors() {
    QFETCH(QStringList, args);
    QFETCH(QString, problem);
    // The temporary settings object is destroyed at the end of the statement, which writes the
    // file, so there are real bytes to compare with afterwards.
    UserSettings()->setValue(QStringLiteral("Remote Host"), QStringLiteral("kept"));
    const QString path = UserSettings()->fileName();
    const QByteArray before = FileBytes(path);
    std::vector<std::string> argv;
    for (const QString& a : args) argv.push_back(a.toStdString());
    DialogDriver driver;
    auto w = shell::OpenMainWindow(argv);
    // A refused command line gives no window, shows exactly one critical box with only an Ok
    // button, and leaves the settings file byte for byte as it was.
    QVERIFY(!w);
    QCOMPARE(driver.boxes.size(), std::size_t{1});
    QCOMPARE(driver.boxes[0].title, QStringLiteral("Tapline"));
    QCOMPARE(driver.boxes[0].icon, QMessageBox::Critical);
    // What is wrong on the first line, the usage after it.
    QVERIFY2(driver.boxes[0].text.startsWith(
                 problem + QStringLiteral("\nUsage: TAPLINE <remote host> <remote port> <local port> [-file <log file>] ")),
             qPrintable(driver.boxes[0].text));
    QVERIFY(driver.boxes[0].text.contains(
        QStringLiteral("[-size 32KB|128KB|512KB|2MB|Unlimited] [-detail Low|Medium|High] [-auto] [-hexonly]")));
    QVERIFY(driver.boxes[0].text.endsWith(QStringLiteral("].")));
    QCOMPARE(driver.boxes[0].buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
    QCOMPARE(FileBytes(path), before);
    // No window of ours was ever shown.
    for (QWidget* top : QApplication::topLevelWidgets()) QVERIFY(qobject_cast<MainWindow*>(top) == nullptr);
  }

  // Positional arguments replace only host and ports; log file, size, detail and hex-only come
  // from the store, and without -auto AutoStart stays 0.
  void positionalArgumentsKeepTheOtherSavedSettings() {
    {
      auto s = UserSettings();
      s->setValue(QStringLiteral("Remote Host"), QStringLiteral("saved.example"));
      s->setValue(QStringLiteral("Log File"), QStringLiteral("/tmp/saved.htm"));
      s->setValue(QStringLiteral("Buffer Size"), 131072);
      s->setValue(QStringLiteral("Detail"), 0);
      s->setValue(QStringLiteral("Hex Only"), 1);
    }
    auto w = Open({"given.example", "81", "8081"});
    QCOMPARE(Field(w.get(), "EditRemoteHost"), QStringLiteral("given.example"));
    QCOMPARE(Field(w.get(), "EditRemotePort"), QStringLiteral("81"));
    QCOMPARE(Field(w.get(), "EditLocalPort"), QStringLiteral("8081"));
    QCOMPARE(Field(w.get(), "EditLogFile"), QStringLiteral("/tmp/saved.htm"));
    QCOMPARE(CheckedSize(w.get()), QStringLiteral("128KB"));
    QCOMPARE(CheckedDetail(w.get()), QStringLiteral("Low"));
    QVERIFY(Control<QAction>(w.get(), "hexOnlyAction")->isChecked());
    QCOMPARE(w->AutoStart(), 0);
  }

  void optionsOverrideSavedSettings() {
    UserSettings()->setValue(QStringLiteral("Log File"), QStringLiteral("/tmp/saved.htm"));
    UserSettings()->setValue(QStringLiteral("Detail"), 0);
    // A value after -file is taken even when it starts with '-'; a repeated -size takes the last
    // one (Unlimited, then 2MB, gives 2MB); -detail Medium overrides the saved Low.
    auto w = Open({"h", "1", "2", "-file", "-first.txt", "-size", "Unlimited", "-detail", "Medium", "-size", "2MB",
                   "-hexonly"});
    QCOMPARE(Field(w.get(), "EditLogFile"), QStringLiteral("-first.txt"));
    QCOMPARE(CheckedSize(w.get()), QStringLiteral("2MB"));
    QCOMPARE(w->BufferSize(), 2097152);
    QCOMPARE(CheckedDetail(w.get()), QStringLiteral("Medium"));
    QVERIFY(w->RelayEngine().HexOnly());
  }

  void startUpFailureShowsErrorAndSaves() {
    // Built directly from an empty command line, so the failure path runs without going through
    // OpenMainWindow.
    auto w = std::make_unique<MainWindow>(engine::CommandLine{});
    Control<QLineEdit>(w.get(), "EditRemoteHost")->setText(QStringLiteral("after.failure"));
    DialogDriver driver;
    w->StartUpFailed(EMFILE);  // the lookup of the machine's own name could not be started
    QCOMPARE(driver.boxes.size(), std::size_t{1});
    QCOMPARE(driver.boxes[0].title, QStringLiteral("Error"));
    // The box shows the system's text for the error number, with the title "Error" and only an Ok
    // button; the window stays hidden but the settings are still saved, host included.
    QCOMPARE(driver.boxes[0].text, QStringLiteral("Too many open files"));
    QCOMPARE(driver.boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(driver.boxes[0].buttons, QList<QMessageBox::StandardButton>{QMessageBox::Ok});
    QVERIFY(!w->isVisible());
    QCOMPARE(UserSettings()->value(QStringLiteral("Remote Host")).toString(), QStringLiteral("after.failure"));
  }

  // InstallDir comes from the machine store; a value of 260 characters is refused, and then, as
  // when nothing is stored, the program's own folder is used.
  void installDirFromTheMachineSettings() {
    MachineSettings()->setValue(QStringLiteral("InstallDir"), QStringLiteral("/opt/tapline"));
    auto w = Open();
    QCOMPARE(w->InstallDir(), QStringLiteral("/opt/tapline"));
    w.reset();
    // Too long, or absent: the program's own folder.
    MachineSettings()->setValue(QStringLiteral("InstallDir"), QString(260, u'd'));
    w = Open();
    QCOMPARE(w->InstallDir(), QCoreApplication::applicationDirPath());
    w.reset();
    MachineSettings()->clear();
    w = Open();
    QCOMPARE(w->InstallDir(), QCoreApplication::applicationDirPath());
  }

  void userSettingsIgnoreTheMachineStore() {
    // The user store is read with fallbacks disabled, so a Remote Host held only in the machine
    // store is never seen.
    MachineSettings()->setValue(QStringLiteral("Remote Host"), QStringLiteral("machine.example"));
    auto w = Open();
    QCOMPARE(Field(w.get(), "EditRemoteHost"), QString());
  }
};

TAPLINE_WINDOW_TEST_MAIN(WindowSettingsTest)
#include "window_settings_test.moc"
