// Text or binary: how a decoded body is best shown.
#include "http/body_decoder.h"
#include "http/header_text.h"
#include "http/json_text.h"

namespace tapline::http {

namespace {

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool IsTextualMediaType(const std::string& type) {
  // The type arrives already lower-cased from MediaType, so the comparisons are exact.
  if (type.starts_with("text/")) return true;
  const std::size_t slash = type.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view subtype = std::string_view(type).substr(slash + 1);
  // Only the subtype is checked for the rest, whatever the top-level type: "application/json" and
  // "image/svg+xml" both count as textual.
  return subtype == "json" || subtype == "xml" || subtype == "javascript" || subtype == "ecmascript" ||
         subtype == "x-javascript" || subtype == "x-www-form-urlencoded" || EndsWith(subtype, "+json") ||
         EndsWith(subtype, "+xml");
}

bool IsUtf8Name(const std::string& charset) {
  // us-ascii is accepted because ASCII bytes are valid UTF-8.
  return charset == "utf-8" || charset == "utf8" || charset == "us-ascii";
}

// No control characters but tab, line feed, form feed and carriage return (the bytes are UTF-8 already).
bool HasNoControls(std::string_view bytes) {
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // DEL (0x7f) counts as a control as well; bytes of 0x80 and above pass here.
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string MediaType(std::string_view contentType) {
  // With no ';' the whole value is the media type; a value of only parameters gives an empty type.
  return Lower(Trim(contentType.substr(0, contentType.find(';'))));
}

std::string Charset(std::string_view contentType) {
  std::size_t semicolon = contentType.find(';');
  // Each pass looks at the parameter between the current ';' and the next one; parameters without
  // '=' or with another name are skipped, and the first charset wins.
  while (semicolon != std::string_view::npos) {
    contentType.remove_prefix(semicolon + 1);
    semicolon = contentType.find(';');
    const std::string_view parameter = Trim(contentType.substr(0, semicolon));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos || Lower(Trim(parameter.substr(0, equals))) != "charset") continue;
    std::string_view value = Trim(parameter.substr(equals + 1));
    // Quotes are removed only when they are at both ends, so "text/html; Charset=\"UTF-8\"" gives
    // "utf-8".
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return Lower(value);
  }
  return {};
}

BodyKind ClassifyBody(std::string_view decoded, std::string_view contentType) {
  const bool utf8 = IsUtf8(decoded);
  if (IsTextualMediaType(MediaType(contentType))) {
    const std::string charset = Charset(contentType);
    // A charset other than UTF-8 is the viewer's to apply; the bytes need not be UTF-8 then.
    if (utf8 || (!charset.empty() && !IsUtf8Name(charset))) return BodyKind::Text;
    return BodyKind::Binary;
  }
  // For any other type, or no type, the bytes must be UTF-8 and free of controls.
  return utf8 && HasNoControls(decoded) ? BodyKind::Text : BodyKind::Binary;
}

}  // namespace tapline::http
