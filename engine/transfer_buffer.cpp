#include "engine/transfer_buffer.h"

#include <cerrno>
#include <cstring>
#include <limits>

namespace tapline::engine {

namespace {
constexpr std::int32_t Page = 4096;
constexpr std::int32_t Reserve = 8192;
}  // namespace

int ResizeBuffer(platform::Heap& heap, TransferBuffer& buffer, std::int32_t newCapacity) {
  for (;;) {
    void* block = heap.Reallocate(buffer.Data, static_cast<std::size_t>(newCapacity));
    if (block != nullptr) {
      buffer.Data = static_cast<char*>(block);
      buffer.Capacity = newCapacity;
      return 0;
    }
    if (!heap.Drain()) break;
  }
  if (newCapacity > buffer.Capacity && buffer.Length == buffer.Capacity) return -1;
  return 0;
}

ReadResult ReadAvailable(platform::Heap& heap, platform::Sockets& sockets, TransferBuffer& buffer, platform::SocketId s,
                         std::uint32_t most) {
  int error = 0;
  auto failed = [&error] {
    return error == EAGAIN ? ReadResult{ReadResult::Nothing} : ReadResult{ReadResult::Failed, 0, error};
  };
  std::uint32_t room = static_cast<std::uint32_t>(buffer.Capacity - buffer.Length);
  std::int32_t first = 0;  // bytes the first read into the room took
  if (!buffer.Overflowed && room > 0) {
    std::uint32_t take = room < most ? room : most;
    long n = sockets.Receive(s, buffer.Data + buffer.Length, take, error);
    if (n == 0) return {ReadResult::PeerClosed};
    if (n < 0) return failed();
    buffer.Length += static_cast<std::int32_t>(n);
    if (static_cast<std::uint32_t>(n) < take || take == most) return {ReadResult::Bytes, static_cast<std::int32_t>(n)};
    // The room is full and more may wait: the rest joins this block, as if asked for at first.
    first = static_cast<std::int32_t>(n);
    most -= take;
    room = 0;
  }
  int availableError = 0;
  long available = sockets.Available(s, availableError);
  std::uint32_t waiting = available > 0 ? static_cast<std::uint32_t>(available) : 0;
  if (first > 0 && waiting == 0) return {ReadResult::Bytes, first};
  if (waiting > most) waiting = most;
  buffer.Overflowed = waiting > room;
  // What the first read took stays read whatever happens to the rest, which the next read takes.
  auto orFirst = [first](ReadResult r) { return first > 0 ? ReadResult{ReadResult::Bytes, first} : r; };
  if (room < waiting) {
    std::int64_t want = (static_cast<std::int64_t>(buffer.Length) + waiting) / Page * Page + Page;
    // A block never outgrows what its 32-bit fields can count; past that the read takes what fits.
    constexpr std::int64_t Largest = std::numeric_limits<std::int32_t>::max() / Page * Page;
    if (want > Largest) want = Largest;
    if (want > buffer.Capacity && ResizeBuffer(heap, buffer, static_cast<std::int32_t>(want)) == -1) {
      return orFirst({ReadResult::OutOfMemory});
    }
    if (want <= buffer.Capacity && buffer.Length == buffer.Capacity) return orFirst({ReadResult::OutOfMemory});
    room = static_cast<std::uint32_t>(buffer.Capacity - buffer.Length);
  }
  if (room > most) room = most;
  // With the block exactly full the read asks for nothing: the socket layer then answers 0 only for the
  // peer's close.
  long n = sockets.Receive(s, buffer.Data + buffer.Length, room, error);
  if (n == 0) return orFirst({ReadResult::PeerClosed});
  if (n < 0) return orFirst(failed());
  buffer.Length += static_cast<std::int32_t>(n);
  return {ReadResult::Bytes, first + static_cast<std::int32_t>(n)};
}

int SendWaiting(platform::Sockets& sockets, TransferBuffer& buffer, platform::SocketId s, int& error,
                std::int32_t limit, std::int32_t skip) {
  std::int32_t want = buffer.Length - skip < limit ? buffer.Length - skip : limit;
  std::int32_t sent = 0;
  while (sent < want) {
    long r = sockets.Send(s, buffer.Data + skip + sent, static_cast<std::size_t>(want - sent), error);
    if (r < 0) {
      if (error == EAGAIN) break;
      return -1;
    }
    sent += static_cast<std::int32_t>(r);
  }
  return sent;
}

void DropFront(platform::Heap& heap, TransferBuffer& buffer, std::int32_t count) {
  std::memmove(buffer.Data, buffer.Data + count, static_cast<std::size_t>(buffer.Length - count));
  buffer.Length -= count;
  if (buffer.Capacity - buffer.Length > Reserve) {
    std::int32_t pages = buffer.Length / Page + 1;
    if (pages < 2) pages = 2;
    ResizeBuffer(heap, buffer, pages * Page);
  }
}

int SendAndDrop(platform::Heap& heap, platform::Sockets& sockets, TransferBuffer& buffer, platform::SocketId s,
                int& error) {
  int r = SendWaiting(sockets, buffer, s, error);
  if (r >= 1) DropFront(heap, buffer, r);
  return r;
}

void ReleaseBuffer(platform::Heap& heap, TransferBuffer& buffer) {
  heap.Free(buffer.Data);
  buffer.Data = nullptr;
  buffer.Capacity = 0;
}

}  // namespace tapline::engine
