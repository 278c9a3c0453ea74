// Gathering a head line across reads, bounded so that a peer sending no LF cannot grow it.
#include "http/line_collector.h"

#include <cassert>
#include <algorithm>
#include <cstring>

namespace tapline::http {

std::size_t LineCollector::Take(std::string_view piece) {
  assert(!complete_);
  const void* lf = std::memchr(piece.data(), '\n', piece.size());
  std::size_t body = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - piece.data())
                                   : piece.size();
  if (kept_.size() < kKept) kept_.append(piece.data(), std::min(body, kKept - kept_.size()));
  // Only the bytes before the first LF are copied into kept_, and only up to kKept of them in all;
  // Extent() still counts every byte.
  if (body > 0) lastWasCr_ = piece[body - 1] == '\r';
  extent_ += body;
  if (lf == nullptr) return body;
  crBeforeLf_ = lastWasCr_;
  complete_ = true;
  extent_ += 1;
  return body + 1;
}

std::string_view LineCollector::Text() const {
  std::string_view text = kept_;
  // kept_ still holds the CR of a CR LF ending, so it is cut to Characters(). A cut line is
  // already shorter than that and comes back whole.
  return text.substr(0, std::min<std::uint64_t>(text.size(), Characters()));
}

void LineCollector::Reset() {
  kept_.clear();
  extent_ = 0;
  crBeforeLf_ = false;
  lastWasCr_ = false;
  complete_ = false;
}

}  // namespace tapline::http
