// The Connections tab: the list and the conversation pane, driven by their object names while the window
// relays real connections to an echo server.
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "shell/connections_view.h"
#include "tests/shell/qt_peers.h"
#include "tests/shell/window_fixture.h"

using namespace tapline;
using namespace tapline::test;

namespace {

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

}  // namespace

class ConnectionsTest : public QObject {
  Q_OBJECT

 private slots:
  void init() { ForgetSettings(); }

  void selectingARowShowsThatConnectionFollowsItAndSavesItsBytes() {
    EchoServer echo;
    auto w = Open({"127.0.0.1", echo.Port(), "0", "-auto", "-detail", "Low"});
    QTRY_VERIFY(w->RelayEngine().Listening());
    const std::uint16_t port = w->RelayEngine().LocalPort();
    Client first(port);
    QTRY_VERIFY(first.Connected());
    const QByteArray request = "GET /first HTTP/1.0\r\n\r\n";
    first.Send(request);
    QTRY_COMPARE(first.received, request);
    Client second(port);
    QTRY_VERIFY(second.Connected());
    const QByteArray command = "SET k h\xC3\xA9llo\r\n";
    second.Send(command);
    QTRY_COMPARE(second.received, command);

    // Ctrl+2 shows the list; each connection is a row, numbered in the order the clients came.
    QTest::keyClick(w.get(), Qt::Key_2, Qt::ControlModifier);
    auto* tabs = Control<QTabWidget>(w.get(), "LogTabs");
    QCOMPARE(tabs->currentIndex(), 1);
    auto* list = Control<QTableView>(w.get(), "ConnectionList");
    QTRY_COMPARE(list->model()->rowCount(), 2);
    QCOMPARE(list->model()->index(1, 0).data().toString(), QStringLiteral("2"));
    QCOMPARE(list->model()->index(1, 9).data().toString(), QStringLiteral("SET k h\u00E9llo"));
    QCOMPARE(list->model()->index(1, 3).data().toString(), QStringLiteral("open"));

    // The second row: the pane shows its blocks, each way with its arrow, and nothing of the first.
    list->selectRow(1);
    auto* text = Control<QPlainTextEdit>(w.get(), "ConversationText");
    QVERIFY(text->toPlainText().contains(QStringLiteral("SET k h\u00E9llo")));
    QVERIFY(text->toPlainText().contains(QStringLiteral("\u2192 client to server")));
    QVERIFY(text->toPlainText().contains(QStringLiteral("\u2190 server to client")));
    QVERIFY(!text->toPlainText().contains(QStringLiteral("GET /first")));

    // Hex afterwards, and a block that comes now is added while the pane shows it.
    Control<QComboBox>(w.get(), "ConversationShowAs")->setCurrentIndex(2);
    QVERIFY(text->toPlainText().contains(QStringLiteral("0000  53 45 54 20 6B 20 68 C3  A9 6C 6C 6F 0D 0A")));
    const QByteArray binary("\x00\x01\xFFmore", 7);
    second.Send(binary);
    QTRY_COMPARE(second.received, command + binary);
    QTRY_VERIFY(text->toPlainText().contains(QStringLiteral("0000  00 01 FF 6D 6F 72 65")));

    // Save: the two directions as raw files, byte for byte.
    QTemporaryDir dir;
    const QString base = dir.filePath(QStringLiteral("second"));
    bool dialogSeen = false;
    QTimer::singleShot(0, [&] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr || dialog->objectName() != QStringLiteral("ConversationSaveDialog")) return;
      dialogSeen = true;
      dialog->selectNameFilter(dialog->nameFilters().first());
      dialog->selectFile(base);
      static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, which checks the name
    });
    QTest::mouseClick(Control<QPushButton>(w.get(), "ConversationSave"), Qt::LeftButton);
    QVERIFY(dialogSeen);
    QCOMPARE(ReadAll(base + QStringLiteral(".to-server")), command + binary);
    QCOMPARE(ReadAll(base + QStringLiteral(".to-client")), command + binary);

    // Ctrl+1: the log alone again (the window is active again once the dialog has gone).
    QApplication::setActiveWindow(w.get());
    QTest::keyClick(w.get(), Qt::Key_1, Qt::ControlModifier);
    QCOMPARE(tabs->currentIndex(), 0);
  }

  // What the relay understood of a connection's HTTP, fed to the tab's store as the relay would: the list
  // names each request, the HTTP view shows a compressed text body decoded and a binary one as a dump
  // beside the raw bytes (one choice away), a WebSocket message as one block, and Save as HAR writes them.
  void httpViewShowsExchangesDecodedAndMessagesAndSavesThemAsHar() {
    auto w = Open();
    auto* view = Control<shell::ConnectionsView>(w.get(), "ConnectionsView");
    log::ConversationStore& store = view->Store();
    const auto at = std::chrono::system_clock::now();
    store.Opened(log::ConnectionOpened{1, platform::Endpoint{}, "example.org", 80, at});
    const std::string request = "GET /page.html HTTP/1.1\r\nHost: example.org:80\r\n\r\n";
    store.Data(log::DataRead{1, log::Direction::ClientToServer, request.data(), static_cast<std::int32_t>(request.size()),
                             at, static_cast<std::int32_t>(request.size()), false});
    const QByteArray page = QByteArray("<html>caf\xC3\xA9 ").repeated(200);
    const QByteArray deflated = qCompress(page).mid(4);  // zlib's stream without Qt's length in front
    const QByteArray png("\x89PNG\r\n\x1a\n\x00\x01", 10);
    auto exchange = [&](const char* target, const http::Headers& headers, const QByteArray& body) {
      http::RequestHead head;
      head.method = "GET";
      head.target = target;
      head.version = "HTTP/1.1";
      log::HttpEvent e{1, log::Direction::ClientToServer, at};
      e.request = &head;
      store.Http(e);
      http::MessageEnd end;
      e = log::HttpEvent{1, log::Direction::ClientToServer, at};
      e.end = &end;
      store.Http(e);
      http::ResponseHead answer;
      answer.version = "HTTP/1.1";
      answer.status = 200;
      answer.reason = "OK";
      answer.headers = headers;
      e = log::HttpEvent{1, log::Direction::ServerToClient, at};
      e.response = &answer;
      store.Http(e);
      e = log::HttpEvent{1, log::Direction::ServerToClient, at};
      e.body = body.constData();
      e.bodyLength = static_cast<std::size_t>(body.size());
      store.Http(e);
      e = log::HttpEvent{1, log::Direction::ServerToClient, at};
      e.end = &end;
      store.Http(e);
    };
    exchange("/page.html", {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Encoding", "deflate"}}, deflated);
    exchange("/logo.png", {{"Content-Type", "image/png"}}, png);
    http::WebSocketMessage message;
    message.payload = "hello there";
    message.length = message.payload.size();
    message.frames = 1;
    log::HttpEvent e{1, log::Direction::ClientToServer, at};
    e.webSocket = &message;
    store.Http(e);

    QTest::keyClick(w.get(), Qt::Key_2, Qt::ControlModifier);
    auto* list = Control<QTableView>(w.get(), "ConnectionList");
    QTRY_COMPARE(list->model()->rowCount(), 1);
    const QString requests = list->model()->index(0, 10).data().toString();
    QVERIFY2(requests.startsWith(QStringLiteral("GET /page.html \u2192 200, %1 bytes").arg(deflated.size())),
             qPrintable(requests));
    QVERIFY2(requests.contains(QStringLiteral("; GET /logo.png \u2192 200, 10 bytes")), qPrintable(requests));

    list->selectRow(0);
    auto* text = Control<QPlainTextEdit>(w.get(), "ConversationText");
    QVERIFY(text->toPlainText().contains(QStringLiteral("GET /page.html HTTP/1.1")));
    QVERIFY(!text->toPlainText().contains(QString::fromUtf8(page.left(40))));
    Control<QComboBox>(w.get(), "ConversationView")->setCurrentIndex(1);
    const QString http = text->toPlainText();
    QVERIFY2(http.contains(QString::fromUtf8(page)), "the text body decoded, whole");
    QVERIFY(http.contains(QStringLiteral("Content-Type: image/png")));
    QVERIFY2(http.contains(QStringLiteral("0000  89 50 4E 47 0D 0A 1A 0A  00 01")), "the image as a dump");
    QVERIFY(http.contains(QStringLiteral("WebSocket text message, 11 bytes\nhello there")));
    Control<QComboBox>(w.get(), "ConversationView")->setCurrentIndex(0);
    QVERIFY2(!text->toPlainText().contains(QString::fromUtf8(page.left(40))), "decoding is for that view only");

    QTemporaryDir dir;
    const QString har = dir.filePath(QStringLiteral("saved.har"));
    QString error;
    QVERIFY2(view->SaveHar(har, error), qPrintable(error));
    const QByteArray saved = ReadAll(har);
    QVERIFY2(saved.contains("\"url\":\"http://example.org:80/page.html\""), saved.left(600).constData());
    QVERIFY(saved.contains("\"url\":\"http://example.org:80/logo.png\""));
    QCOMPARE(saved.count("\"startedDateTime\""), 2);
    QVERIFY(!view->SaveHar(dir.filePath(QStringLiteral("no/such/folder.har")), error));
    QVERIFY2(error.endsWith(QStringLiteral("No such file or directory")), qPrintable(error));
  }
};

QTEST_MAIN(ConnectionsTest)
#include "connections_test.moc"
