// Transfer buffers over real loopback sockets: sizes on growth and shrink, partial sends, the peer's
// close, and growth that fails with or without room left.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/transfer_buffer.h"
#include "platform/transport.h"
#include "tests/support/loopback.h"

namespace tapline::engine {
namespace {

// A read's outcome as one number: the bytes read, 0 for nothing, -1 failed, -2 out of memory, -3 closed.
int ReadCode(ReadResult r) {
  // Folds the outcome into the codes listed above, so a case can compare one int.
  switch (r.outcome) {
    case ReadResult::Bytes: return r.count;
    case ReadResult::Nothing: return 0;
    case ReadResult::Failed: return -1;
    case ReadResult::OutOfMemory: return -2;
    case ReadResult::PeerClosed: return -3;
  }
  // Only reached for an outcome outside the enumeration.
  return -4;
}

// Plain TCP that counts the calls each read costs: recv and FIONREAD.
struct CallCounts {
  // Calls of Read, one per recv.
  int reads = 0;
  // Calls of Available, one per FIONREAD.
  int asks = 0;
};

// Forwards every call to a plain TCP transport and counts only reads and size queries; writes and
// shutdowns pass through uncounted.
class CountingTransport final : public platform::Transport {
 public:
  explicit CountingTransport(CallCounts& counts) : counts_(counts), tcp_(platform::MakeTcpTransport()) {}
  long Read(int fd, char* buffer, std::size_t length, bool peek, int& error) override {
    ++counts_.reads;
    return tcp_->Read(fd, buffer, length, peek, error);
  }
  long Write(int fd, const char* data, std::size_t length, int& error) override { return tcp_->Write(fd, data, length, error); }
  long Available(int fd, int& error) override {
    ++counts_.asks;
    return tcp_->Available(fd, error);
  }
  int ShutdownSend(int fd) override { return tcp_->ShutdownSend(fd); }

 private:
  CallCounts& counts_;
  std::unique_ptr<platform::Transport> tcp_;
};

class TransferBufferTest : public ::testing::Test {
 protected:
  // Builds one connected pair: `ours` is the socket under test and `peer` a plain descriptor.
  // Accept is retried up to 200 times, 5 ms apart, because the connection may not be ready yet;
  // the listener is closed once the pair exists.
  TransferBufferTest() : sockets(loop) {
    platform::SocketId listener;
    EXPECT_EQ(sockets.Open(AF_INET, listener), 0);
    EXPECT_EQ(sockets.Bind(listener, test::Address("127.0.0.1")), 0);
    EXPECT_EQ(sockets.Listen(listener, 1), 0);
    platform::Endpoint bound;
    EXPECT_EQ(sockets.LocalAddress(listener, bound), 0);
    peer = test::ConnectLoopback(bound.Port());
    for (int i = 0; i < 200 && ours == platform::SocketId::None; ++i) {
      if (sockets.Accept(listener, ours, nullptr) != 0) usleep(5000);
    }
    sockets.Close(listener);
  }
  ~TransferBufferTest() override {
    // Releases whatever the last case left in the buffer.
    ReleaseBuffer(heap, buffer);
    if (peer >= 0) ::close(peer);
  }

  // Sends `count` bytes from the peer and waits until all of them are readable on our side.
  std::string Arrive(std::size_t count, char first = 'a') {
    std::string data(count, ' ');
    // Bytes cycle through 26 letters from `first`, so a misplaced block shows in the comparison.
    for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<char>(first + i % 26);
    EXPECT_TRUE(test::SendAll(peer, data));
    std::size_t waiting = 0;
    // Polls up to 400 times, 2.5 ms apart, so the read under test sees the whole block at once
    // rather than a part of it.
    for (int i = 0; i < 400 && waiting < count; ++i) {
      waiting = Waiting();
      if (waiting < count) usleep(2500);
    }
    EXPECT_EQ(waiting, count);
    return data;
  }

  std::size_t Waiting() {
    int error = 0;
    long n = sockets.Available(ours, error);
    // A failed or negative answer counts as nothing waiting.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // Sets a capacity through ResizeBuffer, then a Length directly, as if that many bytes were
  // already held.
  void Reserve(std::int32_t capacity, std::int32_t length) {
    ASSERT_EQ(ResizeBuffer(heap, buffer, capacity), 0);
    buffer.Length = length;
  }

  platform::EventLoop loop;
  platform::Heap heap;
  platform::Sockets sockets;
  platform::SocketId ours = platform::SocketId::None;
  int peer = -1;
  TransferBuffer buffer;
};

// Growth happens only when held plus waiting bytes exceed the capacity, and then to (total div
// 4096 + 1) pages; for example 10,000 div 4096 is 2, plus 1 gives 3 pages, 12,288.
TEST_F(TransferBufferTest, GrowsToTheNextPageAboveWhatWaits) {
  struct Case {
    std::int32_t capacity, length;
    std::size_t waiting;
    std::int32_t grownTo;
  } cases[] = {
      {8192, 0, 8192, 8192},     // room equals what waits: no growth
      {8192, 0, 10000, 12288},   // 10,000 needs a third page
      {8192, 6000, 5000, 12288}, // (11,000 div 4096 + 1) pages
      {8192, 4096, 4096, 8192},  // exactly enough room
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waiting);
    Reserve(c.capacity, c.length);
    std::string data = Arrive(c.waiting);
    int n = ReadCode(ReadAvailable(heap, sockets, buffer, ours));
    EXPECT_EQ(n, static_cast<int>(c.waiting));
    EXPECT_EQ(buffer.Capacity, c.grownTo);
    EXPECT_EQ(buffer.Length, c.length + static_cast<std::int32_t>(c.waiting));
    EXPECT_EQ(std::string(buffer.Data + c.length, c.waiting), data);
    // Each case starts from an empty buffer, so the next Reserve is not affected by this one.
    ReleaseBuffer(heap, buffer);
    buffer = TransferBuffer{};
  }
}

TEST_F(TransferBufferTest, ALimitedReadTakesItsShareAndLeavesTheRestWaiting) {
  Reserve(8192, 0);
  std::string data = Arrive(20000);
  // Room for all of it does not matter: the limit does.
  ASSERT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours, 5000)), 5000);
  EXPECT_EQ(buffer.Capacity, 8192);
  // 5,000 held plus 5,000 more is 10,000, so 3 pages, 12,288.
  ASSERT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours, 5000)), 5000);
  EXPECT_EQ(buffer.Capacity, 12288) << "grown for the share, not for everything waiting";
  EXPECT_EQ(Waiting(), 10000u);
  ASSERT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), 10000) << "without a limit the rest comes at once";
  // 20,000 div 4096 is 4, plus 1 gives 5 pages, 20,480.
  EXPECT_EQ(buffer.Capacity, 20480);
  EXPECT_EQ(std::string(buffer.Data, 20000), data);
}

TEST_F(TransferBufferTest, ASmallBlockCostsOneRecvAndNoFionread) {
  CallCounts counts;
  ASSERT_EQ(sockets.SetTransport(ours, std::make_unique<CountingTransport>(counts)), 0);
  Reserve(8192, 0);
  std::string data = Arrive(100);
  // Counts are reset after Arrive so only the read's own calls are counted.
  counts = CallCounts{};
  EXPECT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), 100);
  EXPECT_EQ(std::string(buffer.Data, 100), data);
  EXPECT_EQ(counts.reads, 1);
  EXPECT_EQ(counts.asks, 0);
}

TEST_F(TransferBufferTest, ABlockLargerThanTheRoomStillComesInOneRead) {
  Reserve(8192, 0);
  std::string data = Arrive(20000);
  EXPECT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), 20000);
  // Same as the unlimited read above: 5 pages for 20,000 bytes.
  EXPECT_EQ(buffer.Capacity, 20480) << "grown as for all 20,000 at once";
  EXPECT_EQ(std::string(buffer.Data, 20000), data);
}

TEST_F(TransferBufferTest, AfterAnOverflowTheNextReadAsksFirstAndNeedsOneRecv) {
  CallCounts counts;
  ASSERT_EQ(sockets.SetTransport(ours, std::make_unique<CountingTransport>(counts)), 0);
  Reserve(8192, 0);
  Arrive(20000);
  ASSERT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), 20000);
  // Dropping everything shrinks back to 8192, the room a later read would try first.
  DropFront(heap, buffer, 20000);
  ASSERT_EQ(buffer.Capacity, 8192);
  std::string data = Arrive(12000);
  counts = CallCounts{};
  // Once a read has overflowed its room, the next one asks how much waits, grows first, and then
  // reads all 12,000 in one recv.
  EXPECT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), 12000);
  EXPECT_EQ(std::string(buffer.Data, 12000), data);
  EXPECT_EQ(counts.asks, 1);
  EXPECT_EQ(counts.reads, 1) << "a bulk stream must not pay a recv into the old room first";
}

TEST_F(TransferBufferTest, DropFrontMovesTheRestDownAndShrinksWhenMoreThan8192AreFree) {
  struct Case {
    std::int32_t capacity, length, drop, shrunkTo;
  } cases[] = {
      {20480, 20480, 20480, 8192},  // everything sent
      {20480, 20480, 11480, 12288}, // 9,000 left
      {20480, 20480, 8480, 12288},  // 12,000 left: 8,480 free is more than 8192
      {20480, 20480, 8000, 20480},  // 12,480 left: 8,000 free, no shrink
      {8192, 100, 50, 8192},        // never below 8192
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drop);
    Reserve(c.capacity, c.length);
    // A pattern of period 251 makes a block moved to the wrong offset show in the check below.
    for (std::int32_t i = 0; i < c.length; ++i) buffer.Data[i] = static_cast<char>(i % 251);
    DropFront(heap, buffer, c.drop);
    EXPECT_EQ(buffer.Length, c.length - c.drop);
    EXPECT_EQ(buffer.Capacity, c.shrunkTo);
    for (std::int32_t i = 0; i < buffer.Length; ++i) {
      // Byte i must be the one that was at i + drop before the move.
      ASSERT_EQ(buffer.Data[i], static_cast<char>((i + c.drop) % 251)) << "at " << i;
    }
    ReleaseBuffer(heap, buffer);
    buffer = TransferBuffer{};
  }
}

TEST_F(TransferBufferTest, PartialSendLeavesTheBufferAndTheNextSendContinuesFromTheNewFront) {
  // 16 MiB, so the first send can take only a part of it.
  const std::int32_t size = 16 << 20;  // more than the socket pair can hold
  Reserve(size, size);
  for (std::int32_t i = 0; i < size; ++i) buffer.Data[i] = static_cast<char>(i % 253);
  int error = 0;
  int sent = SendWaiting(sockets, buffer, ours, error);
  ASSERT_GT(sent, 0);
  ASSERT_LT(sent, size);
  EXPECT_EQ(buffer.Length, size) << "SendWaiting leaves the buffer unchanged";
  DropFront(heap, buffer, sent);
  std::int32_t total = sent;
  std::string received;
  // Without a reader the peer's receive buffer fills, and sends would stall at 0 bytes for good.
  std::thread reader([&] { received = test::ReceiveUpTo(peer, static_cast<std::size_t>(size), 20000); });
  while (buffer.Length > 0) {
    // SendAndDrop sends and drops in one call; 0 means the socket is full for now, so the loop
    // waits 1 ms.
    int r = SendAndDrop(heap, sockets, buffer, ours, error);
    ASSERT_GE(r, 0);
    total += r;
    if (r == 0) usleep(1000);
  }
  reader.join();
  EXPECT_EQ(total, size);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(size));
  // The period of 253 shows any byte lost or repeated across the partial sends.
  for (std::int32_t i = 0; i < size; ++i) ASSERT_EQ(received[i], static_cast<char>(i % 253)) << "at " << i;
}

TEST_F(TransferBufferTest, PeerCloseGivesMinusThreeAndKeepsWhatWasReadBefore) {
  Reserve(8192, 0);
  Arrive(100);
  EXPECT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), 100);
  ::shutdown(peer, SHUT_WR);
  // Gives the close time to arrive before the read.
  usleep(20000);
  EXPECT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), -3);
  // The 100 bytes read earlier stay in the buffer.
  EXPECT_EQ(buffer.Length, 100);
}

TEST_F(TransferBufferTest, NothingWaitingAnswersZero) {
  Reserve(8192, 0);
  // Nothing waiting and no close give the Nothing outcome, not a failure.
  EXPECT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), 0);
}

TEST_F(TransferBufferTest, ExactlyFullBufferIsNotMistakenForThePeersClose) {
  Reserve(8192, 0);
  Arrive(8192);
  ASSERT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), 8192);
  ASSERT_EQ(buffer.Length, buffer.Capacity);
  // A read event with nothing new must leave a live connection alone.
  EXPECT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), 0);
  EXPECT_EQ(buffer.Length, 8192);
  // More data then grows the block as usual...
  Arrive(10);
  // 8,202 bytes in all: 8,202 div 4096 is 2, plus 1 gives 3 pages.
  EXPECT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), 10);
  EXPECT_EQ(buffer.Capacity, 12288);
  // ...and a real close on a full block is still seen as one.
  buffer.Length = buffer.Capacity;
  ::shutdown(peer, SHUT_WR);
  usleep(20000);
  EXPECT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), -3);
}

TEST_F(TransferBufferTest, GrowthFailingWithRoomLeftReadsWhatFitsAndTheRestLater) {
  Reserve(8192, 8000);
  std::string data = Arrive(1000);
  heap.SetFailing(true);
  // Growth fails, yet 192 bytes still fit in the room left, so they are read and the rest stays
  // waiting.
  EXPECT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), 192);
  EXPECT_EQ(buffer.Capacity, 8192);
  heap.SetFailing(false);
  // With growth allowed again the remaining 808 arrive behind the first 192.
  EXPECT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), 808);
  EXPECT_EQ(std::string(buffer.Data + 8000, 1000), data);
}

TEST_F(TransferBufferTest, GrowthFailingOnAFullBufferIsOutOfMemory) {
  Reserve(8192, 8192);
  Arrive(10);
  heap.SetFailing(true);
  // No room and no growth: nothing can be read, so OutOfMemory is returned and the waiting bytes
  // are kept.
  EXPECT_EQ(ReadCode(ReadAvailable(heap, sockets, buffer, ours)), -2);
  heap.SetFailing(false);
  EXPECT_EQ(buffer.Length, 8192);
  EXPECT_EQ(Waiting(), 10u) << "nothing was read";
}

TEST_F(TransferBufferTest, FailedGrowthDrainsTheDisplayQueueBeforeGivingUp) {
  int drains = 0;
  // The hook reports something given back twice, then nothing.
  heap.SetDrainHook([&] { return ++drains <= 2; });  // two batches to give back, then nothing
  heap.FailNext(2);
  // Each of the two failed allocations is followed by a drain and a retry, so the third try
  // succeeds.
  EXPECT_EQ(ResizeBuffer(heap, buffer, 8192), 0) << "the third try, after two drains, succeeds";
  EXPECT_EQ(drains, 2);
  EXPECT_EQ(buffer.Capacity, 8192);
  heap.SetFailing(true);
  buffer.Length = 8192;
  // No room and a drain that gives back nothing make the resize an error.
  EXPECT_EQ(ResizeBuffer(heap, buffer, 12288), -1) << "full and nothing left to drain";
  buffer.Length = 100;
  // With room left, a failed growth returns 0 and keeps the old capacity.
  EXPECT_EQ(ResizeBuffer(heap, buffer, 12288), 0) << "room left: not an error";
  EXPECT_EQ(buffer.Capacity, 8192);
  // The heap is restored before teardown releases the buffer.
  heap.SetFailing(false);
  heap.SetDrainHook(nullptr);
}

}  // namespace
}  // namespace tapline::engine
