// UTF-8 checks and JSON string escaping for the HTTP views and the HAR export: any bytes in, valid
// JSON out. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tapline::http {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsUtf8(std::string_view bytes);

// Appends the bytes as a JSON string with its quotation marks: quotation mark, backslash and control
// characters escaped, each ill-formed UTF-8 sequence replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view bytes);

}  // namespace tapline::http
