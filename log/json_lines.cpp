/*
 * Writes the relay's traffic events to a file, one JSON object per line. Create opens the file
 * with a large stdio buffer and writes a flushed start line. Each event handler then builds its
 * line in line_ through Begin, Field and End, and End writes it. The first failed write or flush
 * sets failed_ and a message that TakeFailure hands out once; after that the handlers return
 * early. Close writes a stop line unless writing failed, then closes the file and frees the
 * buffer.
 */
#include "log/json_lines.h"

#include "http/json_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "log/text_lines.h"

namespace tapline::log {

namespace {

// Heavy traffic makes many lines; a large buffer keeps the write system calls to about one a turn.
constexpr std::size_t kStreamBufferSize = 256 * 1024;


}  // namespace

JsonLines::~JsonLines() {
  // Closes without writing a stop line.
  if (file_ != nullptr) std::fclose(file_);
}

std::string JsonLines::Create(const std::string& path, const std::string& remote, TimePoint at) {
  if (file_ != nullptr) std::fclose(file_);
  // Create may be called again; the previous file is closed first.
  file_ = nullptr;
  // Readable by the owner alone when new: the events carry what was said, with -tls-listen decrypted.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    file_ = fdopen(fd, "wb");
    // No stream owns the descriptor when fdopen fails, so it is closed here.
    if (file_ == nullptr) close(fd);
  }
  // errno comes from whichever of open or fdopen failed.
  if (file_ == nullptr) return SystemReason(errno);
  // The buffer must outlive the stream, so it is freed only in Close, after fclose.
  buffer_ = std::make_unique<char[]>(kStreamBufferSize);
  std::setvbuf(file_, buffer_.get(), _IOFBF, kStreamBufferSize);
  path_ = path;
  // A new file starts with no failure.
  failed_ = false;
  failure_.clear();
  Begin(at, -1, "start");
  Field("remote", remote);
  End();
  Flush();
  // The start line is flushed now, so a write error is reported by Create itself.
  return failed_ ? TakeFailure() : std::string();
}

void JsonLines::AppendTime(TimePoint at) {
  auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  std::int64_t second = sinceEpoch / 1000;
  int millis = static_cast<int>(sinceEpoch % 1000);
  // Floors toward the past: 1 ms before the epoch gives second -1 and millis 999, not second 0 and
  // millis -1.
  if (millis < 0) {
    millis += 1000;
    --second;
  }
  // The date and offset are formatted only when the second changes.
  if (second != cachedSecond_) {
    std::time_t t = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&t, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    cachedDate_ = date;
    // tm_gmtoff is in seconds. For example, -18000 gives -300 minutes, then 5 hours and 0 minutes,
    // written as "-05:00".
    long offset = local.tm_gmtoff / 60;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', (offset < 0 ? -offset : offset) / 60,
                  (offset < 0 ? -offset : offset) % 60);
    cachedOffset_ = zone;
    cachedSecond_ = second;
  }
  line_ += cachedDate_;
  line_ += '.';
  // Three digits, zero-padded: 7 ms becomes "007".
  line_ += static_cast<char>('0' + millis / 100);
  line_ += static_cast<char>('0' + millis / 10 % 10);
  line_ += static_cast<char>('0' + millis % 10);
  line_ += cachedOffset_;
}

void JsonLines::Begin(TimePoint at, std::int32_t id, const char* event) {
  line_.assign("{\"time\":\"");
  AppendTime(at);
  line_ += '"';
  // An id of -1, used by the start and stop lines, leaves out the conn field.
  if (id >= 0) {
    line_ += ",\"conn\":";
    line_ += std::to_string(id);
  }
  line_ += ",\"event\":\"";
  line_ += event;
  line_ += '"';
}

void JsonLines::Field(const char* name, const std::string& text) {
  line_ += ",\"";
  line_ += name;
  line_ += "\":";
  http::AppendJsonString(line_, text);
}

void JsonLines::End() {
  line_ += "}\n";
  // The line is still built after a failure but is not written.
  if (file_ == nullptr || failed_) return;
  if (fwrite_unlocked(line_.data(), 1, line_.size(), file_) != line_.size()) Fail(errno);
}

void JsonLines::Fail(int error) {
  // Only the first failure is kept.
  if (failed_) return;
  failed_ = true;
  // An errno of 0 is reported as EIO.
  failure_ = "Could not write JSON file " + path_ + ": " + SystemReason(error != 0 ? error : EIO);
}

void JsonLines::Opened(const ConnectionOpened& event) {
  if (failed_) return;
  Begin(event.at, event.id, "opened");
  Field("client", event.client.ToString());
  End();
}

void JsonLines::ServerConnected(std::int32_t id, const platform::Endpoint& server, TimePoint at) {
  if (failed_) return;
  Begin(at, id, "connected");
  Field("server", server.ToString());
  End();
}

void JsonLines::ConnectFailed(std::int32_t id, const platform::Endpoint& server, TimePoint at) {
  if (failed_) return;
  Begin(at, id, "failed");
  Field("server", server.ToString());
  Field("reason", "Could not connect to Server");
  End();
}

void JsonLines::Data(const DataRead& event) {
  if (failed_) return;
  Begin(event.readAt, event.id, "data");
  line_ += event.direction == Direction::ClientToServer ? ",\"dir\":\"to-server\"" : ",\"dir\":\"to-client\"";
  line_ += ",\"size\":";
  line_ += std::to_string(event.length);
  // Base64 by the library: four characters for every three bytes, and the NUL it adds.
  const auto length = static_cast<std::size_t>(event.length);
  // For 5 bytes, (5 + 2) / 3 * 4 + 1 = 9: eight characters and the NUL. The returned count
  // excludes the NUL.
  base64_.resize((length + 2) / 3 * 4 + 1);
  const int encoded =
      EVP_EncodeBlock(base64_.data(), reinterpret_cast<const unsigned char*>(event.bytes), event.length);
  line_ += ",\"base64\":\"";
  line_.append(reinterpret_cast<const char*>(base64_.data()), static_cast<std::size_t>(encoded));
  line_ += '"';
  // The text field appears only when IsUtf8Text accepts the block.
  if (IsUtf8Text(event.bytes, length)) {
    line_ += ",\"text\":";
    http::AppendJsonString(line_, std::string_view(event.bytes, static_cast<std::size_t>(length)));
  }
  End();
}

void JsonLines::StreamEnded(std::int32_t id, Direction direction, TimePoint at) {
  if (failed_) return;
  Begin(at, id, "ended");
  Field("from", direction == Direction::ClientToServer ? "client" : "server");
  End();
}

void JsonLines::Closed(std::int32_t id, bool orderly, TimePoint at) {
  if (failed_) return;
  Begin(at, id, "closed");
  line_ += orderly ? ",\"orderly\":true" : ",\"orderly\":false";
  End();
}

void JsonLines::Flush() {
  if (file_ == nullptr || failed_) return;
  if (std::fflush(file_) != 0) Fail(errno);
}

std::string JsonLines::TakeFailure() {
  std::string failure;
  // Swapping leaves failure_ empty, so each failure is handed out once.
  failure.swap(failure_);
  return failure;
}

void JsonLines::Close() { Close(std::chrono::system_clock::now()); }

void JsonLines::Close(TimePoint at) {
  if (file_ == nullptr) return;
  if (!failed_) {
    Begin(at, -1, "stop");
    End();
  }
  std::fclose(file_);
  file_ = nullptr;
  // Freed after fclose, which may still write through it.
  buffer_.reset();
}

}  // namespace tapline::log
