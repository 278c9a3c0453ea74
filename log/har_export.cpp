#include "log/har_export.h"

#include <cerrno>

namespace tapline::log {

std::string HarExport::Create(const std::string& path, std::string_view version, std::string_view scheme) {
  path_ = path;
  failed_ = false;
  failure_.clear();
  const int error = writer_.Create(path, version, scheme);
  return error == 0 ? std::string() : SystemReason(error);
}

void HarExport::ExchangeCompleted(const http::Exchange& exchange) {
  if (failed_ || !writer_.IsOpen()) return;
  const int error = writer_.Append(exchange);
  if (error == 0) return;
  // The file stays a valid document without this entry; nothing more is written to it.
  failed_ = true;
  failure_ = "Could not write HAR file " + path_ + ": " + SystemReason(error);
}

std::string HarExport::TakeFailure() {
  std::string failure;
  failure.swap(failure_);
  return failure;
}

void HarExport::Close() {
  exchanges_.FinishAll();
  writer_.Close();
}

}  // namespace tapline::log
