/*
 * Checks HarWriter and the URL and query-string helpers behind HAR entries by reading the written
 * file back with Python's strict json module. Folder creates a temporary folder holding the
 * flattening script. Its Parse runs that script and turns each hex-encoded output line into a
 * path-to-value map, and tests compare single leaves of that map. The main test re-parses after
 * every Append, so the file must be a complete, valid document after each call, not only at the
 * end.
 */
#include "http/har_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "http/har_entry.h"
#include "tests/http/encoders.h"

namespace tapline::http {
namespace {

namespace fs = std::filesystem;

// Parses the file with Python's strict JSON reader (which also refuses ill-formed UTF-8) and answers
// every leaf as "path" -> value, numbers as Python prints them; an object's sorted keys are under
// "<path>.keys", and a base64 body's bytes decoded by Python under "<path>.decoded". Empty map when the
// file does not parse.
constexpr const char* kFlatten = R"(
import base64, json, sys
with open(sys.argv[1], encoding="utf-8", errors="strict") as f:
    doc = json.load(f)
def leaf(path, value):
    sys.stdout.write(path + "=" + str(value).encode("utf-8").hex() + "\n")
def walk(path, value):
    if isinstance(value, dict):
        leaf(path + ".keys", ",".join(sorted(value)))
        if value.get("encoding") == "base64" or value.get("_encoding") == "base64":
            leaf(path + ".decoded", base64.b64decode(value["text"], validate=True).hex())
        for key, item in value.items():
            walk(path + "." + key if path else key, item)
    elif isinstance(value, list):
        leaf(path + ".length", len(value))
        for index, item in enumerate(value):
            walk(path + "." + str(index), item)
    else:
        leaf(path, json.dumps(value) if isinstance(value, bool) or value is None else value)
walk("", doc)
)";

// Owns a uniquely named temporary directory and deletes it with its contents on destruction.
class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "tapline-har-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place. On failure dir_ stays empty and the
    // destructor removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    std::ofstream(dir_ / "flatten.py") << kFlatten;
  }
  ~Folder() {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  std::map<std::string, std::string> Parse(const std::string& file) const {
    std::map<std::string, std::string> leaves;
    // 2>&1 routes Python's traceback into output, so an invalid file's failure message shows why
    // it was refused.
    const std::string command = "python3 " + Path("flatten.py") + " " + file + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return leaves;
    std::string output;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // Non-zero when the script fails, for example on ill-formed JSON or UTF-8. The empty map
    // returned is caught by callers that assert the map is not empty.
    if (pclose(pipe) != 0) {
      ADD_FAILURE() << "not valid JSON: " << output.substr(0, 2000);
      return leaves;
    }
    // Each line is path=hex. Hex-encoding the value lets newlines and '=' inside values survive
    // the line split, and the value is split off at the first '='.
    for (std::size_t at = 0; at < output.size();) {
      const std::size_t end = output.find('\n', at);
      const std::string line = output.substr(at, end - at);
      const std::size_t equals = line.find('=');
      std::string value;
      // Decodes two hex digits per byte, for example "4f4b" to "OK". i + 1 < size stops before an
      // odd trailing digit.
      for (std::size_t i = equals + 1; i + 1 < line.size(); i += 2) {
        value += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
      }
      leaves[line.substr(0, equals)] = value;
      at = end + 1;
    }
    return leaves;
  }

 private:
  fs::path dir_;
};

// Lower-case, the same as Python's bytes.hex(), so it compares equal to the script's ".decoded"
// leaves.
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

// Fixed addresses, start time and header size give every entry known expected values.
Exchange MakeExchange(std::int32_t connection, std::string method, std::string target, Headers requestHeaders) {
  Exchange exchange;
  exchange.connection = connection;
  exchange.client = "127.0.0.1:50000";
  exchange.server = "192.0.2.7:8080";
  exchange.request.method = std::move(method);
  exchange.request.target = std::move(target);
  exchange.request.headers = std::move(requestHeaders);
  exchange.request.headersSize = 120;
  // 2024-02-29T23:59:58.250Z
  exchange.request.startedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1709251198250));
  // Read as cumulative end points, 1.5, 11.5 and 14.0 give send 1.5, wait 11.5 - 1.5 = 10.0,
  // receive 14.0 - 11.5 = 2.5, and time 14.0, as the expectations below show.
  exchange.timings = {1.5, 11.5, 14.0};
  return exchange;
}

TEST(HttpHarWriter, FileIsAValidHarDocumentAfterEveryAppend) {
  Folder folder;
  const std::string path = folder.Path("run.har");
  HarWriter writer;
  // Create answers 0 on success and an errno value otherwise.
  ASSERT_EQ(writer.Create(path, "2.83", "http"), 0);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // Mode 0600: only the owner may read or write the file.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  auto leaves = folder.Parse(path);
  EXPECT_EQ(leaves["log.version"], "1.2");
  EXPECT_EQ(leaves["log.creator.name"], "Tapline");
  EXPECT_EQ(leaves["log.creator.version"], "2.83");
  EXPECT_EQ(leaves["log.entries.length"], "0");

  // 1: a GET with a query; a chunked gzip JSON answer.
  const std::string json = "{\"caf\xc3\xa9\": [1, 2, 3]}";
  // The URL keeps the target verbatim. In the query, %20 and + both become spaces, "empty" without
  // '=' is a name with an empty value, and the invalid %zz is kept as is.
  Exchange get = MakeExchange(1, "GET", "/search?q=a%20b+c&empty&x=%zz#top", {{"Host", "example.test:8080"}});
  get.responded = true;
  get.response.status = 200;
  get.response.reason = "OK";
  get.response.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"},
                          {"Transfer-Encoding", "chunked"}};
  const std::string gzip = testing::Encode(json, testing::Coding::Gzip);
  char size[16];
  std::snprintf(size, sizeof size, "%zx", gzip.size());
  // One chunk whose hex size precedes the gzip data. compression is the decoded size minus
  // wireSize, which is negative for a body this small, hence the signed long casts.
  get.response.body.Append(std::string(size) + "\r\n" + gzip + "\r\n0\r\n\r\n");
  get.response.headersSize = 90;

  // 2: a form POST; a binary answer that is not UTF-8.
  Exchange post = MakeExchange(2, "POST", "/upload", {{"Host", "example.test"},
                                                      {"Content-Type", "application/x-www-form-urlencoded"}});
  post.request.body.Append("name=J%C3%BCrgen&note=a+b");
  std::string binary;
  // Bytes 255 down to 0 are not valid UTF-8, so the content must be written as base64. Python's
  // decoding has to give the bytes back exactly.
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(255 - i);
  post.responded = true;
  post.response.status = 201;
  post.response.reason = "Created";
  post.response.headers = {{"Content-Type", "application/octet-stream"}, {"Location", "/upload/7"}};
  post.response.body.Append(binary);

  // 3: no answer, and a header with control characters and bytes that are not UTF-8.
  Exchange lost = MakeExchange(3, "GET", "http://other.test/abs", {{"X-Odd", "a\"b\\c\x01\xff\xc3"}});
  // No answer, so wait and receive are -1. The entry's time is then 2.0, with response status 0
  // and bodySize -1.
  lost.timings = {2.0, -1, -1};

  const Exchange* exchanges[] = {&get, &post, &lost};
  // Only the fields listed for an entry are checked. bodySize 25 is the length of the form text.
  // Each invalid byte of the odd header becomes U+FFFD, while the quote, backslash and 0x01
  // survive through JSON escaping.
  std::map<std::string, std::string> expected[] = {
      {{"startedDateTime", "2024-02-29T23:59:58.250Z"},
       {"time", "14.0"},
       {"request.method", "GET"},
       {"request.url", "http://example.test:8080/search?q=a%20b+c&empty&x=%zz#top"},
       {"request.httpVersion", "HTTP/1.1"},
       {"request.headers.0.name", "Host"},
       {"request.queryString.length", "3"},
       {"request.queryString.0.value", "a b c"},
       {"request.queryString.1.name", "empty"},
       {"request.queryString.2.value", "%zz"},
       {"request.headersSize", "120"},
       {"request.bodySize", "0"},
       {"response.status", "200"},
       {"response.statusText", "OK"},
       {"response.content.mimeType", "application/json"},
       {"response.content.text", json},
       {"response.content.size", std::to_string(json.size())},
       {"response.content.compression", std::to_string(static_cast<long>(json.size()) -
                                                        static_cast<long>(get.response.body.wireSize))},
       {"response.bodySize", std::to_string(get.response.body.wireSize)},
       {"response.headersSize", "90"},
       {"timings.send", "1.5"},
       {"timings.wait", "10.0"},
       {"timings.receive", "2.5"},
       {"timings.blocked", "-1"},
       {"timings.ssl", "-1"},
       {"serverIPAddress", "192.0.2.7"},
       {"connection", "1"}},
      {{"request.method", "POST"},
       {"request.url", "http://example.test/upload"},
       {"request.postData.mimeType", "application/x-www-form-urlencoded"},
       {"request.postData.text", "name=J%C3%BCrgen&note=a+b"},
       {"request.postData.params.0.value", "J\xc3\xbcrgen"},
       {"request.postData.params.1.value", "a b"},
       {"request.bodySize", "25"},
       {"response.status", "201"},
       {"response.redirectURL", "/upload/7"},
       {"response.content.encoding", "base64"},
       {"response.content.decoded", Hex(binary)},
       {"response.content.size", "256"},
       {"connection", "2"}},
      {{"request.url", "http://other.test/abs"},
       {"request.headers.0.value", "a\"b\\c\x01\xef\xbf\xbd\xef\xbf\xbd"},
       {"response.status", "0"},
       {"response.bodySize", "-1"},
       {"time", "2.0"},
       {"connection", "3"}},
  };
  // Parsing again after each Append shows the earlier entries are kept exactly and the document is
  // closed properly each time.
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(writer.Append(*exchanges[i]), 0) << i;
    leaves = folder.Parse(path);
    ASSERT_FALSE(leaves.empty()) << "after entry " << i;
    EXPECT_EQ(leaves["log.entries.length"], std::to_string(i + 1));
    // The new entry and every earlier one, as they were written.
    for (std::size_t e = 0; e <= i; ++e) {
      const std::string prefix = "log.entries." + std::to_string(e) + ".";
      for (const auto& [field, value] : expected[e]) {
        EXPECT_EQ(leaves[prefix + field], value) << "after entry " << i << ": " << prefix << field;
      }
      // Every field HAR requires is there, and nothing else but Tapline's own.
      EXPECT_EQ(leaves[prefix + "keys"],
                "_client,cache,connection,request,response,serverIPAddress,startedDateTime,time,timings");
      EXPECT_EQ(leaves[prefix + "cache.keys"], "");
      EXPECT_EQ(leaves[prefix + "timings.keys"], "blocked,connect,dns,receive,send,ssl,wait");
      EXPECT_EQ(leaves[prefix + "request.keys"],
                std::string("bodySize,cookies,headers,headersSize,httpVersion,method,") +
                    (e == 1 ? "postData," : "") + "queryString,url");
      EXPECT_EQ(leaves[prefix + "response.keys"],
                "bodySize,content,cookies,headers,headersSize,httpVersion,redirectURL,status,statusText");
    }
  }
  EXPECT_EQ(leaves.count("log.entries.0.request.postData.text"), 0u) << "a GET has no postData";
}

// A path inside a missing folder gives ENOENT, leaves the writer closed and creates no folder.
TEST(HttpHarWriter, FileThatCannotBeCreatedAnswersTheSystemsReason) {
  Folder folder;
  HarWriter writer;
  EXPECT_EQ(writer.Create(folder.Path("missing/run.har"), "2.83", "http"), ENOENT);
  EXPECT_FALSE(writer.IsOpen());
  EXPECT_FALSE(fs::exists(folder.Path("missing")));
}

// A URL is the scheme, then the Host value with surrounding spaces removed, then the target. With
// no Host the server address stands in. An absolute target is used verbatim, whatever its case,
// ignoring Host and the scheme. CONNECT and OPTIONS * give just scheme and host. The query stops
// at '#' and skips empty pairs. %41 becomes A, and %2b becomes a literal '+' that is not turned
// into a space. %zz and a lone % stay as they are.
TEST(HttpHarEntry, UrlAndQueryStringComeFromTargetHostAndScheme) {
  struct Case {
    const char* method;
    const char* target;
    const char* host;  // nullptr: no Host header
    const char* scheme;
    std::string url;
    Headers query;
  } cases[] = {
      {"GET", "/a/b?x=1&y=%41%2b%zz&&z", "example.test", "https", "https://example.test/a/b?x=1&y=%41%2b%zz&&z",
       {{"x", "1"}, {"y", "A+%zz"}, {"z", ""}}},
      {"GET", "/p?k=v+w#frag?no=1", " h.test:81 ", "http", "http://h.test:81/p?k=v+w#frag?no=1", {{"k", "v w"}}},
      {"GET", "/no-host", nullptr, "http", "http://192.0.2.7:8080/no-host", {}},
      {"GET", "HTTP://proxy.test/abs?a=%", "ignored.test", "https", "HTTP://proxy.test/abs?a=%", {{"a", "%"}}},
      {"CONNECT", "tunnel.test:443", "tunnel.test:443", "http", "http://tunnel.test:443", {}},
      {"OPTIONS", "*", "example.test", "http", "http://example.test", {}},
  };
  for (const Case& c : cases) {
    Exchange exchange = MakeExchange(1, c.method, c.target, {});
    if (c.host != nullptr) exchange.request.headers.push_back({"Host", c.host});
    EXPECT_EQ(RequestUrl(exchange, c.scheme), c.url) << c.target;
    const Headers query = QueryString(c.target);
    ASSERT_EQ(query.size(), c.query.size()) << c.target;
    for (std::size_t i = 0; i < query.size(); ++i) {
      EXPECT_EQ(query[i].name, c.query[i].name) << c.target;
      EXPECT_EQ(query[i].value, c.query[i].value) << c.target;
    }
  }
}

}  // namespace
}  // namespace tapline::http
