/*
 * Turns a log::Conversation into coloured pieces of text through one template, Pieces, which feeds
 * both AppendHttp (rich text inserted at a cursor) and HttpText (plain text), so the pane and the
 * saved text read alike. Each exchange yields a bold summary, the request head and body, and, once
 * answered, the response head and body. Each WebSocket message then yields a bold arrow, time and
 * summary line plus its payload. Bodies are decoded of their codings, noted in bracketed lines,
 * capped at kBodyShown, and shown as text or as a hex dump. fromExchange and fromMessage let a
 * caller append only what is new.
 */
#include "shell/http_transcript.h"

#include <QColor>
#include <QDateTime>
#include <QFont>
#include <QTextCharFormat>
#include <QTextDocument>
#include <algorithm>
#include <chrono>
#include <string>

#include "http/body_decoder.h"
#include "log/exchange_text.h"
#include "log/hex_dump.h"
#include "log/log_record.h"
#include "log/text_lines.h"

namespace tapline::shell {

namespace {

// The most of one body the pane lays in; a larger one is marked, not shown whole.
constexpr std::size_t kBodyShown = 256 * 1024;

// Colours are 0x00BBGGRR: the low byte is red, so 0x0000FF is pure red.
QColor ColourOf(log::Colour colour) { return QColor(colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF); }

// The explicit length keeps any NUL bytes inside the string.
QString Std(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Bytes as the pane shows them, lines separated by "\n", ending in one.
QString Shown(const std::string& bytes, bool text) {
  // A 300,000-byte body shows its first 262,144 bytes, followed by "[37856 more bytes not shown]".
  const std::size_t n = std::min(bytes.size(), kBodyShown);
  QString out;
  if (text) {
    out = QString::fromUtf8(bytes.data(), static_cast<qsizetype>(n));
    out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // What is not text is shown as dots, never acted on.
    for (QChar& c : out) {
      // C0 controls other than newline and tab, DEL, and the C1 range each become a middle dot
      // (U+00B7).
      if ((c.unicode() < 0x20 && c != u'\n' && c != u'\t') || c.unicode() == 0x7F ||
          (c.unicode() >= 0x80 && c.unicode() < 0xA0)) {
        c = QChar(0x00B7);
      }
    }
  } else {
    // The buffer is sized by HexDumpBytes for n bytes, then cut to the length FormatHexDump
    // returns.
    std::string dump(log::HexDumpBytes(static_cast<std::int32_t>(n)), '\0');
    dump.resize(log::FormatHexDump(dump.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<std::int32_t>(n), 0));
    out = QString::fromLatin1(dump.data(), static_cast<qsizetype>(dump.size()));
    out.remove(QLatin1Char('\r'));
  }
  // A final "\n" makes the next piece start on a line of its own; empty output stays empty.
  if (!out.isEmpty() && !out.endsWith(u'\n')) out += u'\n';
  if (bytes.size() > n) out += QStringLiteral("[%1 more bytes not shown]\n").arg(bytes.size() - n);
  return out;
}

bool AsText(const std::string& bytes, std::string_view contentType, BodyView view) {
  // An explicit Text or Hex choice wins; Auto needs both valid UTF-8 in the shown prefix and a
  // body classified as text.
  if (view != BodyView::Auto) return view == BodyView::Text;
  return log::IsUtf8Text(bytes.data(), std::min(bytes.size(), kBodyShown)) &&
         http::ClassifyBody(bytes, contentType) == http::BodyKind::Text;
}

// A body decoded of its codings, with a note of what could not be.
QString BodyText(const http::Body& body, const http::Headers& headers, BodyView view) {
  // A body with no bytes on the wire adds nothing, not even notes.
  if (body.wireSize == 0) return {};
  const http::Decoded decoded = http::DecodeBody(body, headers);
  QString notes;
  const bool coded = !http::FindHeader(headers, "Content-Encoding").empty();
  // A decoding failure is noted and the raw bytes are shown; otherwise a coded body notes its
  // codings and wire size.
  if (!decoded.error.empty()) {
    notes += QStringLiteral("[could not decode: %1; the bytes as they came]\n").arg(Std(decoded.error));
  } else if (coded) {
    notes += QStringLiteral("[decoded from %1: %2]\n")
                 .arg(Std(http::JoinedHeader(headers, "Content-Encoding")), Std(log::ByteSize(body.wireSize)));
  }
  // Bytes seen on the wire but not kept give only the notes and a size line.
  if (body.bytes.empty()) return notes + QStringLiteral("[%1 body not kept]\n").arg(Std(log::ByteSize(body.wireSize)));
  if (decoded.truncated) notes += QStringLiteral("[only the start of the body was kept]\n");
  const std::string& bytes = decoded.error.empty() ? decoded.bytes : body.bytes;
  return notes + Shown(bytes, AsText(bytes, http::FindHeader(headers, "Content-Type"), view));
}

QString HeadText(const QString& startLine, const http::Headers& headers) {
  QString out = startLine + u'\n';
  for (const http::Header& h : headers) out += Std(h.name) + QStringLiteral(": ") + Std(h.value) + u'\n';
  return out;
}

// One run of text in a single colour and weight, always ending in a line break.
struct Piece {
  QString text;
  log::Colour colour;
  bool bold;
};

template <typename Sink>
void Pieces(const log::Conversation& c, std::size_t fromExchange, std::size_t fromMessage, BodyView view, Sink sink) {
  for (std::size_t i = fromExchange; i < c.exchanges.size(); ++i) {
    const http::Exchange& x = c.exchanges[i];
    sink(Piece{Std(log::ExchangeSummary(x)) + u'\n', log::MessageLine, true});
    const http::Request& rq = x.request;
    // Head, a blank line, then the body, all in the request's colour.
    sink(Piece{HeadText(Std(rq.method + " " + rq.target + " " + rq.version), rq.headers) + u'\n' +
                   BodyText(rq.body, rq.headers, view),
               log::ClientDataLine, false});
    // An exchange without a response shows only its request.
    if (!x.responded) continue;
    const http::Response& rs = x.response;
    sink(Piece{HeadText(Std(rs.version + " " + std::to_string(rs.status) + " " + rs.reason), rs.headers) + u'\n' +
                   BodyText(rs.body, rs.headers, view),
               log::ServerDataLine, false});
  }
  for (std::size_t i = fromMessage; i < c.messages.size(); ++i) {
    const log::ConversationMessage& m = c.messages[i];
    const bool up = m.direction == log::Direction::ClientToServer;
    // The time is shown in local time with milliseconds.
    const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(m.at.time_since_epoch()).count();
    const log::Colour colour = up ? log::ClientDataLine : log::ServerDataLine;
    sink(Piece{QStringLiteral("%1 %2 %3\n")
                   .arg(up ? QStringLiteral("\u2192") : QStringLiteral("\u2190"),
                        QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss.zzz")),
                        Std(log::WebSocketSummary(m.message))),
               colour, true});
    // Close frames and empty payloads get only their summary line.
    if (m.message.opcode != http::WebSocketOpcode::Close && !m.message.payload.empty()) {
      // Unlike bodies, Auto tests the whole payload for UTF-8 and consults no content type.
      const bool text = view == BodyView::Auto ? log::IsUtf8Text(m.message.payload.data(), m.message.payload.size())
                                               : view == BodyView::Text;
      sink(Piece{Shown(m.message.payload, text), colour, false});
    }
  }
}

}  // namespace

void AppendHttp(QTextCursor& end, const log::Conversation& c, std::size_t fromExchange, std::size_t fromMessage,
                BodyView view) {
  // Each piece is one insertion with a fresh format, bold only when the piece asks for it.
  Pieces(c, fromExchange, fromMessage, view, [&end](const Piece& piece) {
    QTextCharFormat format;
    format.setForeground(ColourOf(piece.colour));
    if (piece.bold) format.setFontWeight(QFont::Bold);
    end.insertText(piece.text, format);
  });
}

QString HttpText(const log::Conversation& c, BodyView view) {
  QString out;
  // Colours and weights are dropped; only the text is kept.
  Pieces(c, 0, 0, view, [&out](const Piece& piece) { out += piece.text; });
  return out;
}

}  // namespace tapline::shell
