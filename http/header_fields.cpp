// Field lines and the framing rules of HTTP/1.1's message syntax.
#include "http/header_fields.h"

namespace tapline::http {

// Case-insensitive match against a fixed set of six names; Proxy-Connection counts alongside
// Connection.
bool FramesTheMessage(std::string_view name) {
  for (std::string_view framing : {"Content-Length", "Transfer-Encoding", "Connection", "Upgrade", "Host",
                                   "Proxy-Connection"}) {
    if (EqualsNoCase(name, framing)) return true;
  }
  return false;
}

// The name is what comes before the first colon; a line without a colon gets an empty name, which
// IsToken rejects, and a line starting with a blank or tab is a folded continuation and fails too.
bool IsFieldNotFraming(std::string_view text) {
  std::size_t colon = text.find(':');
  std::string_view name = text.substr(0, colon == std::string_view::npos ? 0 : colon);
  return !text.empty() && text.front() != ' ' && text.front() != '\t' && IsToken(name) && !FramesTheMessage(name);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Header> FieldOfHead(std::string_view text, bool cut) {
  // text must not be empty, since front() is read first.
  if (text.front() == ' ' || text.front() == '\t') return std::nullopt;
  std::optional<Header> field = ParseFieldLine(text);
  // A cut line's length or coding value may be incomplete, so those two fields are refused rather
  // than read with a wrong value.
  if (field && cut && (EqualsNoCase(field->name, "Content-Length") || EqualsNoCase(field->name, "Transfer-Encoding"))) {
    return std::nullopt;
  }
  return field;
}

namespace {

// The token characters of HTTP: digits, letters and these fifteen symbols.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// ASCII-only lowering, independent of the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The last element of a comma-separated list, trimmed.
std::string_view LastElement(std::string_view list) {
  // "gzip, chunked" gives "chunked"; a list without commas is returned whole, trimmed.
  std::size_t comma = list.rfind(',');
  return TrimBlanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

// Content-Length, possibly repeated or a list of one repeated number; nullopt for anything else.
std::optional<std::uint64_t> ContentLength(const std::vector<Header>& headers, bool& present) {
  std::optional<std::uint64_t> length;
  present = false;
  for (const Header& h : headers) {
    if (!EqualsNoCase(h.name, "Content-Length")) continue;
    present = true;
    std::string_view rest = h.value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view item = TrimBlanks(rest.substr(0, comma));
      // At most 18 digits keeps value*10 + digit within uint64_t, whose maximum has 20 digits; an
      // empty item, as in "5,,5", fails.
      if (item.empty() || item.size() > 18) return std::nullopt;
      std::uint64_t value = 0;
      for (char c : item) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      // Repeats must agree: "5, 5" or two fields of 5 give 5, while "5, 6" gives nullopt.
      if (length && *length != value) return std::nullopt;
      length = value;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // nullopt with present false means no field at all; callers tell the two nullopt cases apart by
  // present.
  return length;
}

// Transfer-Encoding, all fields joined; nullopt when there is none.
std::optional<std::string> TransferCodings(const std::vector<Header>& headers) {
  std::optional<std::string> codings;
  for (const Header& h : headers) {
    if (!EqualsNoCase(h.name, "Transfer-Encoding")) continue;
    // Separate fields are joined with "," so LastElement sees the last coding of the last field.
    if (codings) {
      *codings += ',';
      *codings += h.value;
    } else {
      codings = h.value;
    }
  }
  return codings;
}

}  // namespace

std::optional<Header> ParseFieldLine(std::string_view line) {
  std::size_t colon = line.find(':');
  // colon == 0 rejects an empty name.
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  if (!IsToken(line.substr(0, colon))) return std::nullopt;
  // Only the value is trimmed; a blank before the colon makes the name fail IsToken.
  return Header{std::string(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1)))};
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool AnyFieldHasToken(const std::vector<Header>& headers, std::string_view name, std::string_view token) {
  for (const Header& h : headers) {
    if (EqualsNoCase(h.name, name) && ListHasToken(h.value, token)) return true;
  }
  return false;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool ListHasToken(std::string_view list, std::string_view token) {
  // Each element is trimmed before comparing; an empty list yields one empty element, which
  // matches only an empty token.
  while (true) {
    std::size_t comma = list.find(',');
    if (EqualsNoCase(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::optional<std::string_view> FindField(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    // Only the first match counts; JoinedHeader is what gathers repeated fields.
    if (EqualsNoCase(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<BodyFraming> RequestFraming(const std::vector<Header>& headers) {
  bool hasLength = false;
  std::optional<std::uint64_t> length = ContentLength(headers, hasLength);
  if (std::optional<std::string> codings = TransferCodings(headers)) {
    // A request body whose end cannot be told apart from the next request is refused by servers too.
    if (!EqualsNoCase(LastElement(*codings), "chunked")) return std::nullopt;
    // Transfer-Encoding wins over Content-Length: even an unreadable Content-Length is not looked
    // at once chunked is last.
    return BodyFraming{Framing::Chunked, 0};
  }
  // A Content-Length that is present but unreadable or self-contradicting stops the stream from
  // being followed.
  if (hasLength && !length) return std::nullopt;
  if (length && *length > 0) return BodyFraming{Framing::Length, *length};
  // A length of zero and no length field both mean no body.
  return BodyFraming{};
}

std::optional<BodyFraming> ResponseFraming(const std::vector<Header>& headers) {
  bool hasLength = false;
  std::optional<std::uint64_t> length = ContentLength(headers, hasLength);
  if (std::optional<std::string> codings = TransferCodings(headers)) {
    if (EqualsNoCase(LastElement(*codings), "chunked")) return BodyFraming{Framing::Chunked, 0};
    // A last coding other than chunked leaves only the server's close to end the body.
    return BodyFraming{Framing::UntilClose, 0};
  }
  if (hasLength && !length) return std::nullopt;
  if (length) return *length > 0 ? BodyFraming{Framing::Length, *length} : BodyFraming{};
  // With neither field, the body also runs until the connection closes.
  return BodyFraming{Framing::UntilClose, 0};
}

}  // namespace tapline::http
