/*
 * Tests how the traffic log turns relay events (block headers, text lines, hex dumps, WebSocket
 * messages, time stamps) into insertions in a view and lines in a plain-text or HTML log file. The
 * RenderTest fixture connects a TrafficLog to a test heap, an event loop and a CapturingView,
 * which records every insertion with its colour. Each test feeds events through LogBlock, LogEvent
 * or LogHexDump, then calls Drain so queued records reach the view. MaskStamps replaces each
 * locale-dependent stamp with "<T>; " so expected lines can be literal. Heap failure controls
 * force the fallbacks: unmerged records, line-by-line dumps and abandoned dumps.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "log/text_lines.h"
#include "log/traffic_log.h"
#include "platform/event_loop.h"
#include "platform/heap.h"

namespace tapline::log {
namespace {

namespace fs = std::filesystem;

// Records every insertion the display queue makes.
class CapturingView : public LogView {
 public:
  // One InsertAtEnd call: the text copied out of the caller's buffer, and the colour it was
  // inserted with.
  struct Insertion {
    std::string text;
    Colour colour;
  };
  std::vector<Insertion> insertions;

  std::int32_t BufferSize() const override { return -1; }
  // Grows by each insertion's length and never shrinks, because DeleteFirstLine does nothing here.
  std::int64_t TextLength() const override { return length_; }
  void DeleteFirstLine() override {}
  void InsertAtEnd(const char* text, std::size_t length, Colour colour) override {
    // This reads the byte just past `length`, so the log must supply a terminator after the text
    // or the test fails.
    EXPECT_EQ(text[length], '\0') << "inserted text is not NUL-terminated";
    insertions.push_back({std::string(text, length), colour});
    length_ += static_cast<std::int64_t>(length);
  }
  void ScrollToEnd() override {}

 private:
  std::int64_t length_ = 0;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six trailing X's in place, which is why it is given pattern.data().
    // On failure path_ stays empty and the destructor removes nothing.
    std::string pattern = (fs::temp_directory_path() / "tapline-render-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal instead of throwing, which must not happen
    // while a destructor runs.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Binary mode returns CR LF pairs unchanged, so tests can compare line ends. A missing file reads
// as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Time stamps depend on the locale's date format; tests compare them as "<T>; ". A stamp is the date
// (anything from the line's or tag's start), a blank, and "hh:mm:ss.047; " from the fixed clock.
std::string MaskStamps(const std::string& text) {
  static constexpr char kTimeShape[] = "99:99:99.047; ";  // 9 = any digit
  constexpr std::size_t kTimeLength = sizeof kTimeShape - 1;
  // Returns true when the 14 characters starting at `at` fit kTimeShape: digits where the shape
  // has '9' and the exact character everywhere else. It returns false when fewer than 14
  // characters remain.
  auto timeAt = [&](std::size_t at) {
    if (at + kTimeLength > text.size()) return false;
    for (std::size_t k = 0; k < kTimeLength; ++k) {
      char c = text[at + k];
      bool ok = kTimeShape[k] == '9' ? (c >= '0' && c <= '9') : c == kTimeShape[k];
      if (!ok) return false;
    }
    return true;
  };
  std::string out;
  std::size_t lineStart = 0;  // in `out`: where the current line (or the text after a tag) begins
  for (std::size_t i = 0; i < text.size();) {
    // A time counts only right after a blank. On a match, everything copied since lineStart (the
    // date) is erased along with the time itself. For example, "ddd 11:22:33.047; msg" becomes
    // "<T>; msg".
    if (i > 0 && text[i - 1] == ' ' && timeAt(i)) {
      out.erase(lineStart);
      out += "<T>; ";
      i += kTimeLength;
      continue;
    }
    out += text[i];
    // Resetting at '>' keeps an HTML tag such as <span class="tsmsg"> and erases only the date
    // that follows it.
    if (text[i] == '\n' || text[i] == '>') lineStart = out.size();
    ++i;
  }
  return out;
}

std::chrono::system_clock::time_point FixedClock() {
  // Every call returns the same instant, so every stamp has the same time and ends in ".047; ".
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1796621071047));
}

std::string Blanks(std::size_t n) { return std::string(n, ' '); }


// The dump line of the three bytes 00 41 FF at offset 0.
const std::string kThreeByteLine = "0000  00 41 FF" + Blanks(15) + " " + Blanks(24) + "  .A." + Blanks(13);

class RenderTest : public ::testing::Test {
 protected:
  // Set before any event is built, so each log_.Now() passed into an event returns the fixed
  // instant.
  RenderTest() { log_.SetClock(&FixedClock); }

  void Drain() {
    // Calls DrainOneBatch until it returns false, so everything queued so far has been delivered
    // to view_.
    while (log_.DrainOneBatch()) {
    }
  }

  // Every line the view received, time stamps masked, with the colour of its insertion.
  std::vector<std::string> ViewLines() const {
    // Splits every insertion at CR LF after masking. One insertion can hold several lines, and any
    // text after the last CR LF fails the test.
    std::vector<std::string> lines;
    for (const auto& insertion : view_.insertions) {
      std::string masked = MaskStamps(insertion.text);
      std::size_t from = 0;
      while (from < masked.size()) {
        std::size_t end = masked.find("\r\n", from);
        EXPECT_NE(end, std::string::npos) << "insertion does not end in CR LF";
        // Without this break, a missing CR LF would leave `from` unchanged and the loop would
        // never end.
        if (end == std::string::npos) break;
        lines.push_back(masked.substr(from, end - from));
        from = end + 2;
      }
    }
    return lines;
  }

  // Classifies `block` as the relay path does and hands it to the log as a traffic event.
  void LogBlock(std::int32_t socket, const std::string& block, const char* direction, bool asText = true) {
    bool incomplete = false;
    std::int32_t textBytes = 0;
    if (asText) {
      textBytes = ScanTextLines(block.data(), static_cast<std::int32_t>(block.size()), incomplete);
      // Only a block that is text to its last byte may report an incomplete last line. When the
      // scan stops earlier, the rest is dumped and the flag is cleared. For example, "GET /
      // HTTP/1.0\r\nX" is 17 bytes, all text, so its header says "Incomplete last line" and "X" is
      // shown as a line.
      if (textBytes != static_cast<std::int32_t>(block.size())) incomplete = false;
    }
    LogEvent(socket, block, direction, textBytes, incomplete);
  }
  void LogEvent(std::int32_t socket, const std::string& block, const char* direction, std::int32_t textBytes,
                bool incomplete, std::int32_t hostLine = -1) {
    // Any direction string other than "Client to Server" maps to ServerToClient. With hostLine 16,
    // as in the host tests, offset 16 and the 12 bytes after it are exactly "Host: h:80\r\n".
    DataRead event{socket,
                   std::string(direction) == "Client to Server" ? Direction::ClientToServer : Direction::ServerToClient,
                   block.data(),
                   static_cast<std::int32_t>(block.size()),
                   log_.Now(),
                   textBytes,
                   incomplete,
                   hostLine,
                   hostLine >= 0 ? 12 : 0};
    log_.Data(event);
  }

  platform::Heap heap_;
  platform::EventLoop loop_;  // before the log: the log's destructor waits for its workers through it
  CapturingView view_;
  // Declared after heap_ and loop_, so it is constructed after them and destroyed before them.
  TrafficLog log_{heap_, loop_};
};

// --- Detail levels ---

struct DetailCase {
  // Names the case in test names and failure messages, through the generator and PrintTo.
  const char* name;
  // The value written to DetailLevel before the processor is created.
  std::uint32_t detail;
  // The masked lines the view must show at this level. The file always gets kAllLines.
  std::vector<std::string> viewLines;
};

// Failure messages name the case instead of dumping its bytes.
void PrintTo(const DetailCase& c, std::ostream* os) { *os << c.name; }

// The file gets these lines at every level, and the view gets them from level 2 up. The 3-byte
// block is dumped because it is logged with asText false.
const std::vector<std::string> kAllLines = {
    "<T>; 7: Client to Server (18 bytes)",
    "GET / HTTP/1.0",
    "",
    "<T>; 7: Server to Client (3 bytes)",
    kThreeByteLine,
    "<T>; 7: Client to Server (17 bytes, Incomplete last line)",
    "GET / HTTP/1.0",
    "X",
};

// Level 0 shows nothing in the view, level 1 shows only block headers, and level 3 shows the same
// as level 2.
const DetailCase kDetailCases[] = {
    {"Low", 0, {}},
    {"Medium", 1,
     {"<T>; 7: Client to Server (18 bytes)", "<T>; 7: Server to Client (3 bytes)",
      "<T>; 7: Client to Server (17 bytes, Incomplete last line)"}},
    {"High", 2, kAllLines},
    {"AboveHigh", 3, kAllLines},
};

class DetailLevelTest : public RenderTest, public ::testing::WithParamInterface<DetailCase> {
 protected:
  TempDir dir_;
};

TEST_P(DetailLevelTest, ViewShowsByLevelAndFileGetsEverything) {
  std::string path = dir_.File("log.txt");
  // The file is created before CreateProcessor, so every event logged afterwards is written to it.
  ASSERT_TRUE(log_.File.Create(path));
  log_.DetailLevel = GetParam().detail;
  log_.CreateProcessor(view_);

  LogBlock(7, "GET / HTTP/1.0\r\n\r\n", "Client to Server");
  LogBlock(7, std::string("\x00\x41\xFF", 3), "Server to Client", false);
  LogBlock(7, "GET / HTTP/1.0\r\nX", "Client to Server");
  Drain();
  // Closed before ReadFile, so the comparison reads the finished file.
  log_.File.Close();

  EXPECT_EQ(ViewLines(), GetParam().viewLines);
  std::string expectedFile;
  // The file is expected to be identical whatever the view shows.
  for (const std::string& line : kAllLines) expectedFile += line + "\r\n";
  EXPECT_EQ(MaskStamps(ReadFile(path)), expectedFile);
}

// The generator turns each case's name into the test name, for example
// Levels/DetailLevelTest.ViewShowsByLevelAndFileGetsEverything/Medium.
INSTANTIATE_TEST_SUITE_P(Levels, DetailLevelTest, ::testing::ValuesIn(kDetailCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- What a block sends where ---

TEST_F(RenderTest, HeaderIsNavyAndDataLinesHaveTheColourOfTheirDirection) {
  log_.CreateProcessor(view_);
  LogBlock(1234, "GET / HTTP/1.0\r\n\r\n", "Client to Server");
  LogBlock(1234, std::string("\x01\x02", 2), "Server to Client", false);
  Drain();
  // Two blocks give four insertions: a header and the data for each block, each with its own
  // colour.
  ASSERT_EQ(view_.insertions.size(), 4u);
  EXPECT_EQ(view_.insertions[0].colour, MessageLine);
  EXPECT_EQ(MaskStamps(view_.insertions[0].text), "<T>; 1234: Client to Server (18 bytes)\r\n");
  EXPECT_EQ(view_.insertions[1].colour, ClientDataLine);
  EXPECT_EQ(view_.insertions[1].text, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(view_.insertions[2].colour, MessageLine);
  EXPECT_EQ(view_.insertions[3].colour, ServerDataLine) << "a dump has its direction's colour too";
  EXPECT_EQ(view_.insertions[3].text.substr(0, 11), "0000  01 02");
}

TEST_F(RenderTest, OneByteBlockIsCountedInTheSingular) {
  log_.CreateProcessor(view_);
  // Logged as not text, so even a printable "x" gets a dump line rather than a text line.
  LogBlock(9, "x", "Client to Server", false);
  LogBlock(9, "xy", "Server to Client", false);
  Drain();
  std::vector<std::string> lines = ViewLines();
  // Each block gives one header line and one dump line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "<T>; 9: Client to Server (1 byte)");
  EXPECT_EQ(lines[2], "<T>; 9: Server to Client (2 bytes)");
}

TEST_F(RenderTest, LeadingTextLinesThenDumpNumberedFromTheirEnd) {
  log_.CreateProcessor(view_);
  // A response header kept as text, followed by a body that is not.
  std::string block = std::string("HTTP/1.0 200 OK\r\n\r\n") + std::string("\x01\x02", 2);
  bool incomplete = true;
  std::int32_t textBytes = ScanTextLines(block.data(), static_cast<std::int32_t>(block.size()), incomplete);
  // 19 bytes are "HTTP/1.0 200 OK\r\n" (17) plus the empty line's "\r\n" (2). The two binary bytes
  // are left for the dump.
  ASSERT_EQ(textBytes, 19);
  // The header still counts all 21 bytes. The dump line below begins at 0013, which is hex for 19,
  // so dump offsets count from the start of the block.
  LogEvent(5, block, "Server to Client", textBytes, false);
  Drain();
  EXPECT_EQ(ViewLines(), (std::vector<std::string>{
                             "<T>; 5: Server to Client (21 bytes)",
                             "HTTP/1.0 200 OK",
                             "",
                             "0013  01 02" + Blanks(18) + " " + Blanks(24) + "  .." + Blanks(14),
                         }));
}

TEST_F(RenderTest, RewrittenHostLineKeepsItsColourInTheView) {
  log_.CreateProcessor(view_);
  // 30 bytes are the 16-byte request line, the 12-byte host line and the final "\r\n". That makes
  // four insertions: header, request line, host line and empty line, with the host line at index
  // 2.
  LogEvent(3, "GET / HTTP/1.0\r\nHost: h:80\r\n\r\n", "Client to Server", 30, false, 16);
  Drain();
  ASSERT_EQ(view_.insertions.size(), 4u);
  EXPECT_EQ(view_.insertions[2].text, "Host: h:80\r\n");
  EXPECT_EQ(view_.insertions[2].colour, RewrittenHostLine);
}

// --- The dump as one record ---

TEST_F(RenderTest, DumpIsOneRecordOf74CharactersPerLine) {
  log_.CreateProcessor(view_);
  // 40 bytes starting at 5 leave 35 to dump: 16 at 0x05, 16 at 0x15 and 3 at 0x25.
  std::string block(40, '\x90');
  ASSERT_TRUE(log_.LogHexDump(block.data(), 40, 5));  // lines at 5, 21 and 37
  // With merging impossible, separate line records would reach the view one by one.
  heap_.SetFailing(true);
  Drain();
  heap_.SetFailing(false);
  // A single insertion shows the whole dump was one record, because failing allocations ruled out
  // merging.
  ASSERT_EQ(view_.insertions.size(), 1u);
  EXPECT_EQ(view_.insertions[0].colour, DataLine);
  // A full row after its 4-digit offset: 16 hex bytes split 8 and 8, then 16 characters, making 72
  // characters plus CR LF.
  std::string row = " 90 90 90 90 90 90 90 90  90 90 90 90 90 90 90 90  ................\r\n";
  EXPECT_EQ(view_.insertions[0].text,
            "0005 " + row + "0015 " + row + "0025  90 90 90" + Blanks(15) + " " + Blanks(24) + "  ..." + Blanks(13) +
                "\r\n");
}

struct LineCountCase {
  const char* name;
  // Bytes in the buffer given to LogHexDump.
  std::int32_t length;
  // Where the dump begins within that buffer. The bytes before it are not dumped.
  std::int32_t start;
  // Dump lines expected: the bytes from start to length, divided by 16 and rounded up.
  std::size_t lines;
};

void PrintTo(const LineCountCase& c, std::ostream* os) { *os << c.name; }

class DumpLineCountTest : public RenderTest, public ::testing::WithParamInterface<LineCountCase> {};

TEST_P(DumpLineCountTest, OneLinePerSixteenBytesFromTheStart) {
  log_.CreateProcessor(view_);
  std::string block(static_cast<std::size_t>(GetParam().length), 'a');
  ASSERT_TRUE(log_.LogHexDump(block.data(), GetParam().length, GetParam().start));
  Drain();
  std::size_t lines = 0;
  for (const auto& insertion : view_.insertions) {
    // Every line is 74 bytes with its CR LF, so an insertion holding merged lines is still a
    // multiple of 74.
    EXPECT_EQ(insertion.text.size() % 74, 0u);
    lines += insertion.text.size() / 74;
  }
  EXPECT_EQ(lines, GetParam().lines);
  for (const std::string& line : ViewLines()) EXPECT_EQ(line.size(), 72u) << line;
}

// LongBlock dumps 4096 - 100 = 3996 bytes, which is 249.75 rows of 16, so 250 lines. StartAtEnd
// has no bytes left and gives no lines.
const LineCountCase kLineCountCases[] = {
    {"OneByte", 1, 0, 1},          {"SixteenBytes", 16, 0, 1},      {"SeventeenBytes", 17, 0, 2},
    {"ThirtyTwoBytes", 32, 0, 2},  {"StartInsideALine", 17, 1, 1},  {"StartAtLastByte", 17, 16, 1},
    {"StartAtEnd", 17, 17, 0},     {"LongBlock", 4096, 100, 250},
};

INSTANTIATE_TEST_SUITE_P(Cases, DumpLineCountTest, ::testing::ValuesIn(kLineCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderTest, DumpDrainsTheQueueBeforeFallingBack) {
  // When an allocation fails, the heap runs this hook so the log can deliver a batch before the
  // allocation is retried.
  heap_.SetDrainHook([this] { return log_.DrainOneBatch(); });
  log_.CreateProcessor(view_);
  log_.LogMessage("queued before the dump");
  heap_.FailNext(1);  // the dump's record, first try
  ASSERT_TRUE(log_.LogHexDump("\x00\x41\xFF", 3, 0));
  // The drain showed the queued line; the retried allocation then made the dump's single record.
  ASSERT_EQ(view_.insertions.size(), 1u);
  EXPECT_EQ(MaskStamps(view_.insertions[0].text), "<T>; queued before the dump\r\n");
  heap_.SetFailing(true);
  Drain();
  heap_.SetFailing(false);
  ASSERT_EQ(view_.insertions.size(), 2u);
  // The deferred dump arrives as its own single record, after the message queued before it.
  EXPECT_EQ(view_.insertions[1].text, kThreeByteLine + "\r\n");
}

// --- The dump line by line when memory is short ---

class DumpFallbackTest : public RenderTest {
 protected:
  // The file must exist before CreateProcessor for the tests to check what it received.
  void SetUp() override {
    ASSERT_TRUE(log_.File.Create(dir_.File("log.txt")));
    log_.CreateProcessor(view_);
  }
  // Closes the file before reading it, so call it only once, at the end of a test.
  std::string FileText() {
    log_.File.Close();
    return ReadFile(dir_.File("log.txt"));
  }
  TempDir dir_;
  // 34 bytes give rows of 16, 16 and 2.
  std::string block_ = std::string(32, 'a') + "bc";  // three lines
  std::string lineA_ = "0000  61 61 61 61 61 61 61 61  61 61 61 61 61 61 61 61  aaaaaaaaaaaaaaaa";
  std::string lineB_ = "0010  61 61 61 61 61 61 61 61  61 61 61 61 61 61 61 61  aaaaaaaaaaaaaaaa";
  std::string lineC_ = "0020  62 63" + Blanks(18) + " " + Blanks(24) + "  bc" + Blanks(14);
};

TEST_F(DumpFallbackTest, EachLineBecomesItsOwnRecord) {
  heap_.FailNext(1);  // the dump's record; no drain hook, so it is final
  ASSERT_TRUE(log_.LogHexDump(block_.data(), 34, 0));
  heap_.SetFailing(true);  // no merging: every record is an insertion of its own
  Drain();
  heap_.SetFailing(false);
  ASSERT_EQ(view_.insertions.size(), 3u);
  EXPECT_EQ(view_.insertions[0].text, lineA_ + "\r\n");
  EXPECT_EQ(view_.insertions[1].text, lineB_ + "\r\n");
  EXPECT_EQ(view_.insertions[2].text, lineC_ + "\r\n");
  for (const auto& insertion : view_.insertions) EXPECT_EQ(insertion.colour, DataLine);
  // The file receives the same three lines the view shows.
  EXPECT_EQ(FileText(), lineA_ + "\r\n" + lineB_ + "\r\n" + lineC_ + "\r\n");
}

TEST_F(DumpFallbackTest, AFailedLineAbandonsTheRest) {
  heap_.FailNext(2);  // the dump's record, then the first line's record
  // The false result reports that the rest of the dump was dropped after one line's record was
  // refused.
  EXPECT_FALSE(log_.LogHexDump(block_.data(), 34, 0));
  Drain();
  EXPECT_TRUE(view_.insertions.empty());
  // The failed line reached the file before its record was refused; the rest went nowhere.
  EXPECT_EQ(FileText(), lineA_ + "\r\n");
}

TEST_F(DumpFallbackTest, BelowHighTheLinesGoToTheFileOnly) {
  // With DetailLevel 1, below High, the fallback lines are written to the file but never reach the
  // view.
  log_.DetailLevel = 1;
  heap_.FailNext(1);
  ASSERT_TRUE(log_.LogHexDump(block_.data(), 34, 0));
  Drain();
  EXPECT_TRUE(view_.insertions.empty());
  EXPECT_EQ(FileText(), lineA_ + "\r\n" + lineB_ + "\r\n" + lineC_ + "\r\n");
}

TEST_F(RenderTest, NoDumpWorkWhenNobodyWouldSeeIt) {
  log_.DetailLevel = 1;  // below High, and no log file
  log_.CreateProcessor(view_);
  heap_.FailNext(1);     // would be used up by any allocation
  EXPECT_TRUE(log_.LogHexDump("\x01\x02\x03", 3, 0));
  // Zero failures means the armed failure was never used, so the dump allocated nothing.
  EXPECT_EQ(heap_.Failures(), 0);
  Drain();
  EXPECT_TRUE(view_.insertions.empty());
}

// --- The HTML file of a short run ---

TEST_F(RenderTest, HtmlFileOfAMessageAndARequest) {
  TempDir dir;
  // With the .htm name the file is written as HTML, while the log.txt files in the other tests are
  // plain text.
  std::string path = dir.File("run.htm");
  ASSERT_TRUE(log_.File.Create(path));
  log_.CreateProcessor(view_);
  log_.LogMessage("Resolving Remote Host");
  LogBlock(1234, "GET / HTTP/1.0\r\n\r\n", "Client to Server");
  // No Drain before Close: the file receives its lines even though the view's queue is never
  // drained.
  log_.File.Close();

  std::string contents = MaskStamps(ReadFile(path));
  // The expected text starts after the 8 characters of "<body>\r\n", skipping whatever head the
  // file writes.
  std::size_t bodyStart = contents.find("<body>\r\n");
  ASSERT_NE(bodyStart, std::string::npos);
  // Consecutive lines of the same class share one span. A span closes just before the next class
  // opens, and the last one closes before </body>.
  EXPECT_EQ(contents.substr(bodyStart + 8),
            "<span class=\"tsmsg\"><T>; Resolving Remote Host\r\n"
            "<T>; 1234: Client to Server (18 bytes)\r\n"
            "</span><span class=\"tsclient\">GET / HTTP/1.0\r\n"
            "\r\n"
            "</span>\r\n"
            "</body>\r\n"
            "</html>\r\n");
}

TEST_F(RenderTest, HtmlFileWritesTheRewrittenHostLineInItsColour) {
  TempDir dir;
  std::string path = dir.File("run.html");
  ASSERT_TRUE(log_.File.Create(path));
  log_.CreateProcessor(view_);
  // 28 bytes are the 16-byte request line plus the 12-byte host line, with no empty line after
  // them.
  LogEvent(3, "GET / HTTP/1.0\r\nHost: h:80\r\n", "Client to Server", 28, false, 16);
  log_.LogHexDump("<&>  ", 5, 0);
  log_.File.Close();

  std::string contents = MaskStamps(ReadFile(path));
  std::size_t bodyStart = contents.find("<body>\r\n");
  ASSERT_NE(bodyStart, std::string::npos);
  // Blanks stay blanks: 36 after the byte columns, 13 after the three characters.
  std::string dump = "0000  3C 26 3E 20 20" + std::string(36, ' ') + "&lt;&amp;&gt;" + std::string(13, ' ');
  EXPECT_EQ(contents.substr(bodyStart + 8),
            "<span class=\"tsmsg\"><T>; 3: Client to Server (28 bytes)\r\n"
            "</span><span class=\"tsclient\">GET / HTTP/1.0\r\n"
            "</span><span class=\"tshost\">Host: h:80\r\n"
            "</span><span class=\"tsdata\">" +
                dump + "\r\n</span>\r\n</body>\r\n</html>\r\n");
}

// --- The time stamp and socket number before a line ---

TEST_F(RenderTest, AConnectionsLineCarriesItsSocketNumberAfterTheStamp) {
  log_.CreateProcessor(view_);
  // The socket overload puts "1234: " after the stamp. LogInform has no socket and writes none.
  log_.LogMessage(1234, "Client connected");
  log_.LogInform("Stopped by user");
  Drain();
  EXPECT_EQ(ViewLines(), (std::vector<std::string>{"<T>; 1234: Client connected", "<T>; Stopped by user"}));
}

std::chrono::system_clock::time_point FiveMillisecondsPast() {
  // Differs from FixedClock only in its last three digits, so the milliseconds are 005.
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(1796621071005));
}

TEST_F(RenderTest, MillisecondsBelowAHundredKeepTheirLeadingZeros) {
  log_.SetClock(&FiveMillisecondsPast);
  log_.CreateProcessor(view_);
  log_.LogMessage(7, "x");
  Drain();
  ASSERT_EQ(view_.insertions.size(), 1u);
  const std::string& text = view_.insertions[0].text;
  const std::string tail = ":31.005; 7: x\r\n";  // the clock's second is 31 in every time zone
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// --- WebSocket messages ---

// A message is one header line and its payload shown as a block's data: text lines only on a connection
// whose data is shown as text, a dump otherwise; a close shows its code and reason and no payload; below
// High the view has only the header lines, while the file gets everything.
TEST_F(RenderTest, WebSocketMessagesFollowTheDetailAndHexRulesOfTheirConnectionsData) {
  TempDir dir;
  const std::string path = dir.File("log.txt");
  ASSERT_TRUE(log_.File.Create(path));
  // Level 1 limits the view to header lines, while the file still gets every payload and dump.
  log_.DetailLevel = 1;
  log_.CreateProcessor(view_);
  // A text block on connection 4 makes that connection's text payloads show as lines.
  LogBlock(4, "GET /chat HTTP/1.1\r\n\r\n", "Client to Server");
  LogBlock(6, std::string("\x00\x41\xFF", 3), "Client to Server", false);  // a hex-only connection
  // The message lives in the lambda's frame and is passed by pointer. It exists only while
  // log_.Http runs.
  auto message = [&](std::int32_t id, Direction direction, http::WebSocketOpcode opcode, const std::string& payload,
                     std::uint32_t frames, int code = -1, const std::string& reason = "") {
    http::WebSocketMessage m;
    m.opcode = opcode;
    m.payload = payload;
    m.length = payload.size();
    m.frames = frames;
    m.closeCode = code;
    m.closeReason = reason;
    HttpEvent event{id, direction, log_.Now()};
    event.webSocket = &m;
    log_.Http(event);
  };
  message(4, Direction::ClientToServer, http::WebSocketOpcode::Text, "hello\nworld", 1);
  message(4, Direction::ServerToClient, http::WebSocketOpcode::Binary, std::string("\x00\x41\xFF", 3), 2);
  // The \x01 in the reason appears as '?' in the header. A close gets a header but no payload
  // lines.
  message(4, Direction::ServerToClient, http::WebSocketOpcode::Close, "", 1, 1001, "going\x01 away");
  // A text opcode on hex-only connection 6 is still dumped, as kThreeByteLine.
  message(6, Direction::ClientToServer, http::WebSocketOpcode::Text, std::string("\x00\x41\xFF", 3), 1);
  Drain();
  log_.File.Close();

  const std::vector<std::string> headers = {
      "<T>; 4: Client to Server: WebSocket text message, 11 bytes",
      "<T>; 4: Server to Client: WebSocket binary message, 3 bytes in 2 frames",
      "<T>; 4: Server to Client: WebSocket close, code 1001, reason \"going? away\"",
      "<T>; 6: Client to Server: WebSocket text message, 3 bytes",
  };
  std::vector<std::string> shown = ViewLines();
  // Keeps only lines containing "WebSocket", which drops the two block headers and their data.
  shown.erase(std::remove_if(shown.begin(), shown.end(),
                             [](const std::string& line) { return line.find("WebSocket") == std::string::npos; }),
              shown.end());
  EXPECT_EQ(shown, headers);
  const std::string file = MaskStamps(ReadFile(path));
  const std::string expected = headers[0] + "\r\nhello\r\nworld\r\n" + headers[1] + "\r\n" + kThreeByteLine +
                               "\r\n" + headers[2] + "\r\n" + headers[3] + "\r\n" + kThreeByteLine + "\r\n";
  // find rather than equality, because the file also holds the two blocks logged before the
  // messages.
  EXPECT_NE(file.find(expected), std::string::npos) << file;
}

}  // namespace
}  // namespace tapline::log
