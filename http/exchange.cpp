/*
 * Header lookups over a Headers list, matching names without regard to case through FindField and
 * EqualsNoCase; a missing header reads as empty.
 */
#include "http/exchange.h"

namespace tapline::http {

std::string_view FindHeader(const Headers& headers, std::string_view name) {
  return FindField(headers, name).value_or(std::string_view());
}

std::string JoinedHeader(const Headers& headers, std::string_view name) {
  std::string joined;
  for (const Header& header : headers) {
    if (!EqualsNoCase(header.name, name)) continue;
    if (!joined.empty()) joined += ", ";
    joined += header.value;
  }
  return joined;
}

}  // namespace tapline::http
