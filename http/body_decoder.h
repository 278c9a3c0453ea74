// Decodes HTTP message bodies for display: removes chunked framing, undoes the content codings (gzip,
// deflate, br, stacked) within a bound, and tells text from binary. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/exchange.h"

namespace tapline::http {

// The most a decoded body may grow to: a small compressed body can expand a thousandfold, and a view
// must not let it take the memory.
constexpr std::size_t kDecodedBytesLimit = 64 * 1024 * 1024;

struct Decoded {
  std::string bytes;        // what was decoded; all of it when neither error nor truncated is set
  std::string error;        // empty, or what is wrong with the input ("chunk size is not hexadecimal")
  bool truncated = false;   // not the whole body: the limit was reached, or the kept bytes were cut short
};

// `complete` is false when the input is only the start of a body (the rest was not kept): running out
// of input is then `truncated` rather than an error.

// Removes chunked transfer coding: chunk extensions are skipped, trailers checked and dropped.
Decoded RemoveChunking(std::string_view raw, std::size_t limit = kDecodedBytesLimit, bool complete = true);

// Undoes a list of codings as a Content-Encoding header gives them ("gzip, br": br is undone first).
// "identity" passes; an unknown coding is an error and leaves the bytes as they were at that point.
Decoded DecodeCodings(std::string_view bytes, std::string_view codings, std::size_t limit = kDecodedBytesLimit,
                      bool complete = true);

// A message body as its headers describe it: Transfer-Encoding (chunked last, unless the body says its
// framing is already gone), then Content-Encoding.
// A body kept only in part decodes as far as it goes and says `truncated`.
Decoded DecodeBody(const Body& body, const Headers& headers, std::size_t limit = kDecodedBytesLimit);

enum class BodyKind { Text, Binary };

// Text when the bytes can be shown as characters: a textual media type (text/*, JSON, XML, JavaScript,
// form data) in UTF-8 or in the charset its Content-Type names, or, whatever the type, UTF-8 without
// control characters other than white space. Anything else is binary.
BodyKind ClassifyBody(std::string_view decoded, std::string_view contentType);

// The media type of a Content-Type value in lower case ("text/html"), and its charset parameter in lower
// case without quotes; both empty when absent.
std::string MediaType(std::string_view contentType);
std::string Charset(std::string_view contentType);

}  // namespace tapline::http
