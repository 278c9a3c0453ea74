/*
 * Builds one HAR entry as a single line of JSON from an Exchange. HarEntry works out the send,
 * wait and receive times, then writes the request and response objects through WriteRequest and
 * WriteResponse into one JsonOut, which puts the commas between values itself. Bodies go through
 * ForHar, which decodes them with DecodeBody and picks plain text or base64 from IsUtf8 and
 * ClassifyBody, adding a comment when decoding stopped short. RequestUrl, QueryString and
 * PercentDecode turn the request target into the URL and the name/value pairs the entry lists, and
 * are declared in the header for other code as well.
 */
#include "http/header_fields.h"
#include "http/har_entry.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <ctime>

#include "http/body_decoder.h"
#include "http/header_text.h"
#include "http/json_text.h"

namespace tapline::http {

namespace {

// The pieces of JSON the entry is made of; each value-writing call puts the comma it needs first.
class JsonOut {
 public:
  std::string text;

  // Separate comes before the bracket so an object or array following another value gets its
  // comma; resetting first_ keeps the first member inside from getting one.
  void Open(char bracket) {
    Separate();
    text += bracket;
    first_ = true;
  }
  // first_ goes false so whatever follows the closed bracket at the same level is preceded by a
  // comma.
  void Close(char bracket) {
    text += bracket;
    first_ = false;
  }
  JsonOut& Key(std::string_view name) {
    Separate();
    AppendJsonString(text, name);
    text += ':';
    first_ = true;  // the value follows without a comma
    return *this;
  }
  void String(std::string_view value) {
    Separate();
    AppendJsonString(text, value);
  }
  void Integer(std::int64_t value) {
    Separate();
    text += std::to_string(value);
  }
  void Number(double value) {
    Separate();
    char number[32];
    // Three decimals, so 12.5 is written 12.500; snprintf stops at the buffer's 32 bytes.
    std::snprintf(number, sizeof number, "%.3f", value);
    text += number;
  }
  // The text goes in unescaped, so callers pass only ready JSON such as "[]" or "{}".
  void Raw(std::string_view json) {
    Separate();
    text += json;
  }

 private:
  // Every writer calls this first: the first value after an Open or Key gets no comma, each later
  // one at the same level does.
  void Separate() {
    if (!first_) text += ',';
    first_ = false;
  }
  bool first_ = true;
};

// Headers and query pairs share the Header shape, so one writer makes HAR's array of name/value
// objects for both.
void NameValueList(JsonOut& json, const Headers& items) {
  json.Open('[');
  for (const Header& item : items) {
    json.Open('{');
    json.Key("name").String(item.name);
    json.Key("value").String(item.value);
    json.Close('}');
  }
  json.Close(']');
}

std::string Base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the terminator
  // EVP_EncodeBlock writes: 5 bytes take (5+2)/3*4+1 = 9.
  std::string encoded((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns the length without the terminator, so the trailing NUL is cut off
  // here.
  encoded.resize(static_cast<std::size_t>(length));
  return encoded;
}

// 2024-05-06T07:08:09.123Z
std::string IsoTime(std::chrono::system_clock::time_point at) {
  // floor rounds toward negative infinity, so an instant before the epoch gets a millisecond count
  // at or below it.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Division rounding down: -1500 ms gives (-1500-999)/1000 = -2 seconds and 500 ms for the
  // fraction, where plain division would give -1 and a negative fraction.
  const auto seconds = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[48];
  // strftime returns the length it wrote, so the milliseconds are put right after the seconds.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ",
                static_cast<int>(millis - static_cast<std::int64_t>(seconds) * 1000));
  return text;
}

// The address part of an endpoint's text ("192.0.2.1:80", "::1:80" or "[::1]:80").
std::string_view AddressOf(std::string_view endpoint) {
  const std::size_t colon = endpoint.rfind(':');
  if (colon != std::string_view::npos) endpoint = endpoint.substr(0, colon);
  // Brackets around an IPv6 address are then removed, so "[::1]" becomes "::1".
  if (endpoint.size() >= 2 && endpoint.front() == '[' && endpoint.back() == ']') {
    endpoint = endpoint.substr(1, endpoint.size() - 2);
  }
  return endpoint;
}

// A body for HAR: its decoded bytes as text when they are UTF-8 text, otherwise in base64, with what
// kept it from being decoded whole as a comment.
struct HarBody {
  Decoded decoded;
  bool base64 = false;
  std::string text;
  std::string comment;
};

HarBody ForHar(const Body& body, const Headers& headers) {
  HarBody har;
  // Decoding comes first so the UTF-8 test and the kind look at the bytes with their content
  // coding removed.
  har.decoded = DecodeBody(body, headers);
  const std::string_view contentType = FindHeader(headers, "Content-Type");
  // Text only when the bytes are valid UTF-8 and ClassifyBody calls them text for this
  // Content-Type; anything else goes as base64 so binary bytes survive in JSON.
  har.base64 = !(IsUtf8(har.decoded.bytes) && ClassifyBody(har.decoded.bytes, contentType) == BodyKind::Text);
  har.text = har.base64 ? Base64(har.decoded.bytes) : har.decoded.bytes;
  // A decoding error takes precedence: a body that both failed and was cut reports only the error.
  if (!har.decoded.error.empty()) {
    har.comment = "Not decoded completely: " + har.decoded.error;
  } else if (har.decoded.truncated) {
    // The cut came either from the relay keeping at most kBodyKeptBytes (body.truncated) or from
    // DecodeBody's own output limit.
    har.comment = body.truncated ? "Only the first " + std::to_string(body.bytes.size()) + " of " +
                                       std::to_string(body.wireSize) + " body bytes were kept"
                                 : "Decoded body cut at " + std::to_string(kDecodedBytesLimit) + " bytes";
  }
  return har;
}

void WriteRequest(JsonOut& json, const Exchange& exchange, std::string_view scheme) {
  const Request& request = exchange.request;
  json.Key("request").Open('{');
  json.Key("method").String(request.method);
  json.Key("url").String(RequestUrl(exchange, scheme));
  json.Key("httpVersion").String(request.version);
  // Cookies are always written as an empty list; they remain visible in the headers.
  json.Key("cookies").Raw("[]");
  json.Key("headers");
  NameValueList(json, request.headers);
  json.Key("queryString");
  // The pairs come from the raw target, so a target without "?" gives an empty list.
  NameValueList(json, QueryString(request.target));
  // wireSize counts every body byte seen, so a request with an empty body gets no postData object.
  if (request.body.wireSize > 0) {
    const HarBody body = ForHar(request.body, request.headers);
    const std::string_view contentType = FindHeader(request.headers, "Content-Type");
    json.Key("postData").Open('{');
    json.Key("mimeType").String(contentType);
    json.Key("params");
    // Form pairs are read only from text bodies; the "?" prefix lets QueryString parse the body as
    // a target's query, so "a=1&b=x+y" gives a=1 and b="x y".
    const bool form = MediaType(contentType) == "application/x-www-form-urlencoded" && !body.base64;
    // Any other body gets an empty params list.
    NameValueList(json, form ? QueryString("?" + body.text) : Headers{});
    json.Key("text").String(body.text);
    // postData has no standard field for it; the underscore marks Tapline's own.
    if (body.base64) json.Key("_encoding").String("base64");
    if (!body.comment.empty()) json.Key("comment").String(body.comment);
    json.Close('}');
  }
  json.Key("headersSize").Integer(request.headersSize);
  json.Key("bodySize").Integer(static_cast<std::int64_t>(request.body.wireSize));
  json.Close('}');
}

void WriteResponse(JsonOut& json, const Exchange& exchange) {
  const Response& response = exchange.response;
  json.Key("response").Open('{');
  if (!exchange.responded) {
    // No answer came: HAR's way of saying so is status 0 and sizes unknown.
    json.Key("status").Integer(0);
    json.Key("statusText").String("");
    json.Key("httpVersion").String("");
    json.Key("cookies").Raw("[]");
    json.Key("headers").Raw("[]");
    // content is written as ready JSON since there is no body to decode.
    json.Key("content").Raw("{\"size\":0,\"mimeType\":\"\"}");
    json.Key("redirectURL").String("");
    json.Key("headersSize").Integer(-1);
    json.Key("bodySize").Integer(-1);
    json.Close('}');
    return;
  }
  json.Key("status").Integer(response.status);
  json.Key("statusText").String(response.reason);
  json.Key("httpVersion").String(response.version);
  json.Key("cookies").Raw("[]");
  json.Key("headers");
  NameValueList(json, response.headers);
  const HarBody body = ForHar(response.body, response.headers);
  json.Key("content").Open('{');
  // size is the decoded length, while bodySize below reports the bytes on the wire.
  json.Key("size").Integer(static_cast<std::int64_t>(body.decoded.bytes.size()));
  // Bytes saved by the content coding (and chunk framing) when the whole body was decoded.
  if (!FindHeader(response.headers, "Content-Encoding").empty() && body.decoded.error.empty() &&
      !body.decoded.truncated) {
    // Decoded size minus wire size: 100 bytes on the wire that inflate to 400 give 300.
    json.Key("compression")
        .Integer(static_cast<std::int64_t>(body.decoded.bytes.size()) - static_cast<std::int64_t>(response.body.wireSize));
  }
  json.Key("mimeType").String(FindHeader(response.headers, "Content-Type"));
  json.Key("text").String(body.text);
  // "encoding" is content's own field, unlike the underscored one in postData.
  if (body.base64) json.Key("encoding").String("base64");
  if (!body.comment.empty()) json.Key("comment").String(body.comment);
  json.Close('}');
  // An empty string when there is no Location header, since FindHeader yields empty then.
  json.Key("redirectURL").String(FindHeader(response.headers, "Location"));
  json.Key("headersSize").Integer(response.headersSize);
  json.Key("bodySize").Integer(static_cast<std::int64_t>(response.body.wireSize));
  json.Close('}');
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plusIsBlank) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 2 < size means both digits exist: a trailing "%4" is copied as it is, while "%20"
    // becomes a blank and the loop skips its two digits.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (text[i] == '+' && plusIsBlank) {
      decoded += ' ';
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// The fragment is dropped before splitting on "&"; empty items are skipped and an item without "="
// gets an empty value, so "?a=1&&b" gives a=1 and b="".
Headers QueryString(std::string_view target) {
  Headers items;
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return items;
  std::string_view query = target.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    if (!item.empty()) {
      const std::size_t equals = item.find('=');
      items.push_back({PercentDecode(item.substr(0, equals), true),
                       equals == std::string_view::npos ? std::string() : PercentDecode(item.substr(equals + 1), true)});
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return items;
}

std::string RequestUrl(const Exchange& exchange, std::string_view scheme) {
  const std::string_view target = exchange.request.target;
  const std::string lower = Lower(target.substr(0, 8));
  if (lower.starts_with("http://") || lower.starts_with("https://")) return std::string(target);
  std::string url(scheme);
  url += "://";
  // CONNECT names the authority alone.
  if (Lower(exchange.request.method) == "connect") return url + std::string(target);
  // Host's value is trimmed; when it is missing or only blanks, the server's endpoint text, port
  // included, is used instead.
  const std::string_view host = Trim(FindHeader(exchange.request.headers, "Host"));
  url += host.empty() ? std::string_view(exchange.server) : host;
  // The asterisk form (OPTIONS *) has no path, so only scheme and authority remain.
  if (target != "*") url += target;
  return url;
}

std::string HarEntry(const Exchange& exchange, std::string_view scheme) {
  const Timings& t = exchange.timings;
  // HAR wants send, wait and receive non-negative, with the time their sum; what did not happen counts 0
  // (a server may answer before the request's end, which makes wait negative otherwise).
  const double send = std::max(t.requestSent, 0.0);
  // e.g. requestSent 5, firstResponseByte 20 and responseEnd 32 give send 5, wait 15, receive 12
  // and time 32; a first response byte at 3 gives wait 0.
  const double wait = t.firstResponseByte < 0 ? 0 : std::max(t.firstResponseByte - std::max(t.requestSent, 0.0), 0.0);
  // receive is 0 unless both the first and the last response byte happened.
  const double receive = t.responseEnd < 0 || t.firstResponseByte < 0 ? 0 : std::max(t.responseEnd - t.firstResponseByte, 0.0);

  JsonOut json;
  json.Open('{');
  json.Key("startedDateTime").String(IsoTime(exchange.request.startedAt));
  json.Key("time").Number(send + wait + receive);
  WriteRequest(json, exchange, scheme);
  WriteResponse(json, exchange);
  json.Key("cache").Raw("{}");
  json.Key("timings").Open('{');
  // Phases that Timings has no value for are written as -1.
  json.Key("blocked").Integer(-1);
  json.Key("dns").Integer(-1);
  json.Key("connect").Integer(-1);
  json.Key("send").Number(send);
  json.Key("wait").Number(wait);
  json.Key("receive").Number(receive);
  json.Key("ssl").Integer(-1);
  json.Close('}');
  json.Key("serverIPAddress").String(AddressOf(exchange.server));
  // The connection number is written as a string, not as a JSON number.
  json.Key("connection").String(std::to_string(exchange.connection));
  // Not a HAR field; the underscore marks it as Tapline's own, like _encoding.
  json.Key("_client").String(exchange.client);
  if (exchange.cutShort) json.Key("comment").String("The connection closed before the response ended");
  json.Close('}');
  return json.text;
}

}  // namespace tapline::http
