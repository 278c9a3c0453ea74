#include "http/har_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "http/har_entry.h"
#include "http/json_text.h"

namespace tapline::http {

namespace {

// What ends the document; each entry is written over it and writes it again after itself.
constexpr std::string_view kClosing = "\n]}}\n";

}  // namespace

HarWriter::~HarWriter() { Close(); }

int HarWriter::Create(const std::string& path, std::string_view version, std::string_view scheme) {
  Close();
  // Mode 0600 for a new file, like the other traffic files: the bodies are what was said.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  fd_ = fd;
  scheme_ = scheme;
  hasEntries_ = false;
  std::string head = "{\"log\":{\"version\":\"1.2\",\"creator\":{\"name\":\"Tapline\",\"version\":";
  AppendJsonString(head, version);
  head += "},\"entries\":[";
  end_ = static_cast<off_t>(head.size());
  head += kClosing;
  if (const int error = WriteAt(head, 0); error != 0) {
    Close();
    return error;
  }
  return 0;
}

int HarWriter::Append(const Exchange& exchange) {
  assert(fd_ >= 0);
  std::string bytes = hasEntries_ ? ",\n" : "\n";
  bytes += HarEntry(exchange, scheme_);
  const off_t entryEnd = end_ + static_cast<off_t>(bytes.size());
  bytes += kClosing;
  if (const int error = WriteAt(bytes, end_); error != 0) {
    // Part of the entry may have gone out over the closing: put the end back where it was (a full disk
    // has room for it once the part is cut off), so that the file still reads as it did.
    if (ftruncate(fd_, end_) == 0) WriteAt(std::string(kClosing), end_);
    return error;
  }
  end_ = entryEnd;
  hasEntries_ = true;
  return 0;
}

void HarWriter::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int HarWriter::WriteAt(const std::string& bytes, off_t at) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = pwrite(fd_, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace tapline::http
