// The -har export: each HTTP exchange of the run appended to a HAR 1.2 file as it completes, so that the
// file is a complete HAR document after every exchange and can be opened while the run goes on.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/har_writer.h"
#include "log/export_sink.h"
#include "log/http_exchanges.h"

namespace tapline::log {

class HarExport : public ExportSink, private ExchangeListener {
 public:
  HarExport() { exchanges_.AddListener(this); }
  bool WantsHttpFields() const override { return true; }
  HarExport(const HarExport&) = delete;
  HarExport& operator=(const HarExport&) = delete;

  // Creates (or empties) the file with no entries yet. `version` is Tapline's; `scheme` ("http", or
  // "https" when the clients speak TLS) makes the entries' URLs. Empty when done, otherwise the reason.
  std::string Create(const std::string& path, std::string_view version, std::string_view scheme);

  void Opened(const ConnectionOpened& event) override { exchanges_.Opened(event); }
  void ServerConnected(std::int32_t id, const platform::Endpoint& server, TimePoint at) override {
    exchanges_.ServerConnected(id, server, at);
  }
  void ConnectFailed(std::int32_t, const platform::Endpoint&, TimePoint) override {}
  void Data(const DataRead& event) override { exchanges_.Data(event); }
  void Http(const HttpEvent& event) override { exchanges_.Http(event); }
  void StreamEnded(std::int32_t, Direction, TimePoint) override {}
  void Closed(std::int32_t id, bool orderly, TimePoint at) override { exchanges_.Closed(id, orderly, at); }
  void Flush() override {}
  std::string TakeFailure() override;
  // Writes the exchanges still open (cut short by the stop) and closes the file.
  void Close() override;

 private:
  void ExchangeCompleted(const http::Exchange& exchange) override;

  HttpExchanges exchanges_;
  http::HarWriter writer_;
  std::string path_;
  bool failed_ = false;
  std::string failure_;
};

}  // namespace tapline::log
