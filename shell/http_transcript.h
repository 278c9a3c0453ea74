// A connection's HTTP as the conversation pane shows it: each exchange as its request and answer heads
// with their bodies decoded for display (text as text, anything else as a hex dump), and each WebSocket
// message as one block. Main thread only (Qt text documents).
#pragma once

#include <QString>
#include <QTextCursor>

#include "log/conversation_store.h"

namespace tapline::shell {

// How bodies and payloads are shown: as they are (Auto), always as text, or always as a hex dump.
enum class BodyView { Auto, Text, Hex };

// Appends the connection's exchanges from `fromExchange` and messages from `fromMessage` at `end`.
void AppendHttp(QTextCursor& end, const log::Conversation& c, std::size_t fromExchange, std::size_t fromMessage,
                BodyView view);

// The same as plain text, as Save writes it.
QString HttpText(const log::Conversation& c, BodyView view);

}  // namespace tapline::shell
