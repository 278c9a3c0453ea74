// One line of a message's head gathered across the pieces of a stream: the bytes through its LF, with at
// most a bounded number of them kept. Any thread, one at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tapline::http {

class LineCollector {
 public:
  // Longest line kept whole; a longer one is cut there (its length is still counted).
  static constexpr std::size_t kKept = 8 * 1024;

  // Takes the bytes of `piece` up to and including the first LF; answers how many it took.
  std::size_t Take(std::string_view piece);

  bool Complete() const { return complete_; }
  bool Started() const { return extent_ > 0; }
  // The characters without the line's ending (CR LF or a bare LF); only the first kKept when Cut().
  std::string_view Text() const;
  bool Cut() const { return Characters() > kKept; }
  bool EndsInCrLf() const { return complete_ && crBeforeLf_; }
  // Bytes taken so far, the ending included.
  std::uint64_t Extent() const { return extent_; }

  void Reset();

 private:
  std::uint64_t Characters() const { return extent_ - (complete_ ? (crBeforeLf_ ? 2 : 1) : 0); }

  std::string kept_;
  std::uint64_t extent_ = 0;
  bool crBeforeLf_ = false;
  bool lastWasCr_ = false;
  bool complete_ = false;
};

}  // namespace tapline::http
