// Network conditions in the window: Tools > Network Conditions during a run reaches the relay at once
// (its conditions, the log's line), the status bar and the next start, refuses what the command line
// refuses with the same words, and is saved; the saved ones come back, a bad saved value is ignored, and
// the command line's words override the saved ones. The connection list marks a connection a condition cut.
#include <QAction>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTcpServer>
#include <QTcpSocket>

#include "engine/conditions/net_conditions.h"
#include "shell/connection_table.h"
#include "tests/shell/qt_peers.h"
#include "tests/shell/window_fixture.h"

using namespace tapline;
using namespace tapline::test;

namespace {

constexpr std::uint64_t K = 1024;
constexpr std::uint64_t M = 1024 * 1024;

QLineEdit* Field(QWidget* dialog, const char* name) { return Control<QLineEdit>(dialog, name); }

// Opens Tools > Network Conditions and runs `fill` on the dialog once it is up (it is modal).
void WithConditionsDialog(MainWindow* w, const std::function<void(QDialog*)>& fill) {
  bool seen = false;
  QTimer::singleShot(50, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || dialog->objectName() != QStringLiteral("NetworkConditionsDialog")) return;
    seen = true;
    fill(dialog);
  });
  ItemIn(w, "toolsMenu", "networkConditionsAction")->trigger();
  QVERIFY(seen);
}

QLabel* ConditionsPanel(MainWindow* w) { return Control<QLabel>(w, "StatusPanelConditions"); }

}  // namespace

class WindowConditionsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { ForgetSettings(); }

  void conditionsSetDuringARunReachTheRelayTheLogTheStatusBarAndTheSettings() {
    EchoServer echo;
    engine::NetConditions expected;
    expected.toServer = {.delayMs = 100, .sliceBytes = K, .slicePauseMs = 5};
    expected.toClient = {.rateBytesPerSecond = 64 * K, .stallAfter = M};
    {
      auto w = Open({"127.0.0.1", echo.Port(), "0", "-auto"});
      QTRY_VERIFY(w->RelayEngine().Listening());
      QVERIFY(ConditionsPanel(w.get())->isHidden());
      QVERIFY(!w->RelayEngine().Conditions().Any());

      DialogDriver driver;
      WithConditionsDialog(w.get(), [&](QDialog* dialog) {
        Field(dialog, "EditDelayToServer")->setText(QStringLiteral("100"));
        Field(dialog, "EditSliceToServer")->setText(QStringLiteral("1K/5"));
        Field(dialog, "EditStallAfterToClient")->setText(QStringLiteral("1M"));
        // A value the command line refuses is refused here with its words, and the dialog stays.
        Field(dialog, "EditRateToClient")->setText(QStringLiteral("1G"));
        dialog->accept();
        QCOMPARE(driver.boxes.size(), std::size_t{1});
        QCOMPARE(driver.boxes[0].text, QStringLiteral("-rate needs bytes per second such as 500K or 1M,64K (got 1G)"));
        QCOMPARE(driver.boxes[0].icon, QMessageBox::Critical);
        QVERIFY(dialog->isVisible());
        QVERIFY(!w->RelayEngine().Conditions().Any());
        Field(dialog, "EditRateToClient")->setText(QStringLiteral("64K"));
        dialog->accept();
      });
      QCOMPARE(driver.boxes.size(), std::size_t{1});

      // At once: the run's conditions, the log's line, the status bar, and the next start's options.
      QVERIFY(w->RelayEngine().Conditions() == expected);
      const QString line = QString::fromStdString(engine::DescribeConditions(expected));
      QCOMPARE(line, QStringLiteral("Conditions toward the Server: delay 100 ms, slices of 1,024 bytes 5 ms apart; "
                                    "toward the Client: rate 64 KB/s, stall after 1,048,576 bytes"));
      QTRY_VERIFY(LogViewOf(w.get())->Text().contains(line));
      QVERIFY(!ConditionsPanel(w.get())->isHidden());
      QCOMPARE(ConditionsPanel(w.get())->text(), QStringLiteral("Conditions on"));
      QCOMPARE(ConditionsPanel(w.get())->toolTip(), line);
      QVERIFY(w->CurrentOptions().conditions == expected);

      // The run goes on under them.
      Client client(w->RelayEngine().LocalPort());
      QTRY_VERIFY(client.Connected());
      client.Send("under conditions\n");
      QTRY_COMPARE(client.received, QByteArray("under conditions\n"));

      Control<QPushButton>(w.get(), "ButtonStop")->click();
      QVERIFY(w->close());
    }
    // Saved as the command line's values, and a new window comes up with them.
    auto s = UserSettings();
    QCOMPARE(s->value(QStringLiteral("Condition Delay")).toString(), QStringLiteral("100,0"));
    QCOMPARE(s->value(QStringLiteral("Condition Rate")).toString(), QStringLiteral("0,64K"));
    QCOMPARE(s->value(QStringLiteral("Condition Slice")).toString(), QStringLiteral("1K/5,0"));
    QCOMPARE(s->value(QStringLiteral("Condition Stall After")).toString(), QStringLiteral("0,1M"));
    QCOMPARE(s->value(QStringLiteral("Condition Cut After")).toString(), QStringLiteral("0,0"));
    auto w = Open();
    QVERIFY(w->RelayEngine().Conditions() == expected);
    QVERIFY(w->CurrentOptions().conditions == expected);
    QVERIFY(!ConditionsPanel(w.get())->isHidden());
    WithConditionsDialog(w.get(), [&](QDialog* dialog) {
      QCOMPARE(Field(dialog, "EditDelayToServer")->text(), QStringLiteral("100"));
      QCOMPARE(Field(dialog, "EditDelayToClient")->text(), QString());
      QCOMPARE(Field(dialog, "EditSliceToServer")->text(), QStringLiteral("1K/5"));
      QCOMPARE(Field(dialog, "EditRateToClient")->text(), QStringLiteral("64K"));
      QCOMPARE(Field(dialog, "EditStallAfterToClient")->text(), QStringLiteral("1M"));
      // No Conditions empties every field; OK turns them off.
      Control<QPushButton>(dialog, "NetworkConditionsNone")->click();
      QCOMPARE(Field(dialog, "EditDelayToServer")->text(), QString());
      dialog->accept();
    });
    QVERIFY(!w->RelayEngine().Conditions().Any());
    QVERIFY(ConditionsPanel(w.get())->isHidden());
  }

  void commandLineOverridesTheSavedConditionsWordByWord() {
    {
      auto s = UserSettings();
      s->setValue(QStringLiteral("Condition Delay"), QStringLiteral("100,0"));
      s->setValue(QStringLiteral("Condition Rate"), QStringLiteral("0,64K"));
    }
    auto w = Open({"127.0.0.1", "9", "0", "-rate", "2M", "-jitter", ",20"});
    engine::NetConditions expected;
    expected.toServer = {.delayMs = 100, .rateBytesPerSecond = 2 * M};
    expected.toClient = {.jitterMs = 20, .rateBytesPerSecond = 2 * M};
    QVERIFY(w->RelayEngine().Conditions() == expected);
    QVERIFY(w->CurrentOptions().conditions == expected);
    QVERIFY(!ConditionsPanel(w.get())->isHidden());
  }

  void savedValuesTheCommandLineWouldRefuseAreIgnored() {
    {
      auto s = UserSettings();
      s->setValue(QStringLiteral("Condition Delay"), QStringLiteral("soon"));
      s->setValue(QStringLiteral("Condition Jitter"), QStringLiteral("70000"));
      s->setValue(QStringLiteral("Condition Rate"), 12);                       // a number is its text
      s->setValue(QStringLiteral("Condition Cut After"), QStringList{"0", "5K"});  // unquoted in the file
      s->setValue(QStringLiteral("Condition Slice"), QStringLiteral("1,2,3"));
    }
    auto w = Open();
    engine::NetConditions expected;
    expected.toServer = {.rateBytesPerSecond = 12};
    expected.toClient = {.rateBytesPerSecond = 12, .cutAfter = 5 * K};
    QCOMPARE(QString::fromStdString(engine::DescribeConditions(w->RelayEngine().Conditions())),
             QString::fromStdString(engine::DescribeConditions(expected)));
  }

  void aConnectionACutEndedIsMarkedCutInTheConnectionList() {
    EchoServer echo;
    auto w = Open({"127.0.0.1", echo.Port(), "0", "-auto", "-cut-after", "5,0"});
    QTRY_VERIFY(w->RelayEngine().Listening());
    Client cut(w->RelayEngine().LocalPort());
    QTRY_VERIFY(cut.Connected());
    cut.Send("hello, server\n");
    QTRY_VERIFY(LogViewOf(w.get())->Text().contains(QStringLiteral("Cut after 5 bytes toward the Server")));
    QTest::keyClick(w.get(), Qt::Key_2, Qt::ControlModifier);
    auto* list = Control<QTableView>(w.get(), "ConnectionList");
    QTRY_COMPARE(list->model()->rowCount(), 1);
    const QModelIndex state = list->model()->index(0, shell::ConnectionTable::State);
    QTRY_COMPARE(state.data().toString(), QStringLiteral("Cut"));
    QCOMPARE(state.data(Qt::ToolTipRole).toString(), QStringLiteral("Cut after 5 bytes toward the Server"));
    // Only the state column tells of it.
    QVERIFY(!list->model()->index(0, shell::ConnectionTable::Client).data(Qt::ToolTipRole).isValid());
  }
};

TAPLINE_WINDOW_TEST_MAIN(WindowConditionsTest)
#include "window_conditions_test.moc"
