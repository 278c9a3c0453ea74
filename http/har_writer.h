// The HAR export: a HAR 1.2 file of exchanges that is a complete, valid document after every entry, so
// it can be opened while a run goes on. One thread at a time (the caller's; it does blocking writes).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "http/exchange.h"

namespace tapline::http {

class HarWriter {
 public:
  HarWriter() = default;
  ~HarWriter();
  HarWriter(const HarWriter&) = delete;
  HarWriter& operator=(const HarWriter&) = delete;

  // Creates (or empties) the file, readable by its owner alone when new, and writes a log without
  // entries. `version` is Tapline's, for the creator; `scheme` ("http" or "https") makes the URLs.
  // 0 when done, otherwise the errno (the caller says "Could not create HAR file <name>: <reason>").
  int Create(const std::string& path, std::string_view version, std::string_view scheme);

  // Adds the exchange as the last entry with one write; the file ends complete again. 0 or the errno;
  // after a failure the file is put back as it was before (as far as the system lets it).
  int Append(const Exchange& exchange);

  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int WriteAt(const std::string& bytes, off_t at);

  int fd_ = -1;
  off_t end_ = 0;        // where the closing brackets start: the next entry goes there
  bool hasEntries_ = false;
  std::string scheme_;
};

}  // namespace tapline::http
