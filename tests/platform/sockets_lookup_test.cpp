// Host lookups: results through the callback on the loop, errors, cancellation.
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sockets.h"
#include "tests/support/loopback.h"

namespace tapline::platform {
namespace {

// Each test pumps the loop on its own thread, so a completion counts as on the loop thread when it
// runs on the thread that built the fixture.
class LookupTest : public ::testing::Test {
 protected:
  // loop is declared before sockets, so it exists before sockets is built from it and is destroyed
  // after it.
  LookupTest() : sockets(loop) {}
  struct Completion {
    int error;
    std::vector<Endpoint> addresses;
    bool onLoopThread;
  };
  Sockets::LookupDone Record() {
    return [this](int error, std::vector<Endpoint> addresses) {
      completions.push_back({error, std::move(addresses), std::this_thread::get_id() == loopThread});
    };
  }
  EventLoop loop;
  Sockets sockets;
  std::thread::id loopThread = std::this_thread::get_id();
  std::vector<Completion> completions;
};

TEST_F(LookupTest, LocalhostResolvesToTheLoopbackAddressOnTheLoopThread) {
  Sockets::LookupId id = 0;
  ASSERT_EQ(sockets.Resolve("localhost", Record(), id), 0);
  EXPECT_NE(id, 0u);
  // Completions run only while the loop is pumped; the last argument is the time limit for the
  // wait.
  ASSERT_TRUE(test::PumpUntil(loop, [&] { return !completions.empty(); }, 5000));
  EXPECT_EQ(completions[0].error, 0);
  EXPECT_TRUE(completions[0].onLoopThread);
  ASSERT_FALSE(completions[0].addresses.empty());
  EXPECT_TRUE(completions[0].addresses[0].IsLoopback()) << completions[0].addresses[0].AddressText();
  // Once its callback has run, the lookup no longer counts as in flight.
  EXPECT_EQ(sockets.LookupsInFlight(), 0u);
}

TEST_F(LookupTest, ANameThatCannotResolveReportsItsLookupError) {
  Sockets::LookupId id = 0;
  ASSERT_EQ(sockets.Resolve("no-such-host.invalid", Record(), id), 0);
  // A real resolver may take longer to fail, hence the wider limit; names under .invalid are
  // reserved and never resolve.
  ASSERT_TRUE(test::PumpUntil(loop, [&] { return !completions.empty(); }, 10000));
  EXPECT_EQ(completions[0].error, EAI_NONAME);
  EXPECT_TRUE(completions[0].addresses.empty());
}

TEST_F(LookupTest, InjectedResolverGivesEveryAddressInOrder) {
  // The injected resolver stands in for the system lookup and answers any other name with
  // EAI_NONAME.
  sockets.SetResolver([](const std::string& name, std::vector<Endpoint>& out) {
    if (name != "relay.test") return EAI_NONAME;
    out = {test::Address("10.1.2.3"), test::Address("10.1.2.4")};
    return 0;
  });
  Sockets::LookupId id = 0;
  ASSERT_EQ(sockets.Resolve("relay.test", Record(), id), 0);
  ASSERT_TRUE(test::PumpUntil(loop, [&] { return !completions.empty(); }));
  ASSERT_EQ(completions[0].addresses.size(), 2u);
  EXPECT_EQ(completions[0].addresses[0].AddressText(), "10.1.2.3");
  EXPECT_EQ(completions[0].addresses[1].AddressText(), "10.1.2.4");
}

TEST_F(LookupTest, ACancelledLookupNeverCompletes) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> resolverDone{false};
  // The resolver blocks until release is set, so the cancel below lands while the lookup is still
  // running.
  sockets.SetResolver([&](const std::string&, std::vector<Endpoint>& out) {
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return release; });
    }
    out = {test::Address("10.0.0.9")};
    resolverDone = true;  // the last touch of the test's stack
    return 0;
  });
  Sockets::LookupId id = 0;
  ASSERT_EQ(sockets.Resolve("slow.test", Record(), id), 0);
  sockets.CancelLookup(id);
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  while (!resolverDone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // With the resolver finished, pumping gives any queued completion its chance to run; none
  // should.
  test::PumpFor(loop, 100);
  EXPECT_TRUE(completions.empty());
  EXPECT_EQ(sockets.LookupsInFlight(), 0u);
}

}  // namespace
}  // namespace tapline::platform
