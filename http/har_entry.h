// One exchange as a HAR 1.2 entry (a JSON object), and the pieces of it the views share: the request's
// absolute URL and its query string. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "http/exchange.h"

namespace tapline::http {

// The URL the request was for: the target itself when absolute, otherwise `scheme`://Host + target
// (the server's endpoint when there is no Host header).
std::string RequestUrl(const Exchange& exchange, std::string_view scheme);

// The name=value pairs after the target's "?" (up to any "#"), percent-decoded, "+" as a blank.
Headers QueryString(std::string_view target);

// %XX sequences as the bytes they name (a malformed one stays as it is); "+" as a blank when asked.
std::string PercentDecode(std::string_view text, bool plusIsBlank);

// The entry object, in one line of JSON.
std::string HarEntry(const Exchange& exchange, std::string_view scheme);

}  // namespace tapline::http
