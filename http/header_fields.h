// Header fields of an HTTP/1.x message: parsing one field line, the token lists inside values, and how a
// message's body is framed. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tapline::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// Whether a field takes part in how the readers follow a message (its length, its end, an upgrade, the
// Host rewrite): the fields a reader keeps when asked for no others.
bool FramesTheMessage(std::string_view name);

// A well-formed field line (not folded) whose field does not frame the message.
bool IsFieldNotFraming(std::string_view text);

// A hexadecimal digit's value, or -1.
int HexValue(char c);

// A head's field line as the readers follow one: nullopt for a line that cannot be followed (not a field,
// an obsolete folded line as servers refuse it, or a framing field cut at the line bound).
std::optional<Header> FieldOfHead(std::string_view text, bool cut);

// "Name: value" with the name a token and the blanks around the value dropped; nullopt when it is not one.
std::optional<Header> ParseFieldLine(std::string_view line);

// Whether `s` is a non-empty token (a method, a field name).
bool IsToken(std::string_view s);

bool EqualsNoCase(std::string_view a, std::string_view b);

// Whether a comma-separated value (Connection, Upgrade, Transfer-Encoding) holds `token`, in any case.
bool ListHasToken(std::string_view list, std::string_view token);

// Whether any field named `name` (any case) lists `token`.
bool AnyFieldHasToken(const std::vector<Header>& headers, std::string_view name, std::string_view token);

// The value of the first field named `name` (any case), or nullopt.
std::optional<std::string_view> FindField(const std::vector<Header>& headers, std::string_view name);

enum class Framing : std::uint8_t { None, Length, Chunked, UntilClose };

struct BodyFraming {
  Framing framing = Framing::None;
  std::uint64_t length = 0;  // for Framing::Length
};

// A request's body: chunked when Transfer-Encoding ends in chunked, else by Content-Length, else none.
// nullopt when the fields contradict themselves or cannot be read (the stream is then no longer followed).
std::optional<BodyFraming> RequestFraming(const std::vector<Header>& headers);

// An answer's body when it has one: as for a request, except that any other transfer coding, or
// neither field, runs until the connection ends.
std::optional<BodyFraming> ResponseFraming(const std::vector<Header>& headers);

}  // namespace tapline::http
