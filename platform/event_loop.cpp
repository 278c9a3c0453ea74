/*
 * Runs the main thread's event loop over epoll, with an eventfd to wake it and a monotonic timerfd
 * for scheduled calls. Watched descriptors carry handlers, and timers are kept by absolute due
 * time, with the timerfd armed for the earliest. Other threads reach the main thread through a
 * mutex-guarded queue. Post adds a call without waiting. HandOver adds a call and waits on a futex
 * until the loop runs it (outcome 1) or the loop is destroyed (outcome 2). Each Turn polls once,
 * runs the queued items counted at its start, then calls the turn-end hook.
 */
#include "platform/event_loop.h"

#include "platform/futex.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tapline::platform {

// The thread that builds the loop is the one Push treats as the main thread.
EventLoop::EventLoop() : mainThread_(std::this_thread::get_id()), shared_(std::make_shared<Shared>()) {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  // The loop cannot work without these descriptors, so it aborts.
  if (epollFd_ < 0 || wakeFd_ < 0 || timerFd_ < 0) {
    std::perror("tapline: event loop");
    std::abort();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd_;
  // The wake and timer descriptors are both watched for input, level-triggered.
  bool added = epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) == 0;
  ev.data.fd = timerFd_;
  added = added && epoll_ctl(epollFd_, EPOLL_CTL_ADD, timerFd_, &ev) == 0;
  if (!added) {
    std::perror("tapline: event loop");
    std::abort();
  }
}

namespace {
std::int64_t NowNanoseconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
}  // namespace

void EventLoop::Schedule(int milliseconds, std::function<void()> call) {
  // A relative delay becomes an absolute monotonic time; 0 ms is due at the next poll.
  timers_.emplace(NowNanoseconds() + static_cast<std::int64_t>(milliseconds) * 1000000, std::move(call));
  ArmTimer();
}

void EventLoop::ScheduleAt(std::chrono::steady_clock::time_point due, std::function<void()> call) {
  // The steady clock is CLOCK_MONOTONIC, the timer's own clock.
  std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  timers_.emplace(at, std::move(call));
  ArmTimer();
}

void EventLoop::ArmTimer() {
  itimerspec spec{};
  // With no timers the spec stays zero, which disarms the timerfd.
  if (!timers_.empty()) {
    std::int64_t due = timers_.begin()->first;
    spec.it_value.tv_sec = static_cast<time_t>(due / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(due % 1000000000);
    // An all-zero value disarms a timerfd, so a due time of exactly zero is moved to 1 ns.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  // Only a bad descriptor or value fails, and neither can happen here.
  int r = timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  assert(r == 0);
  (void)r;
}

void EventLoop::RunDueTimers() {
  std::uint64_t expirations;
  // The read clears the timerfd's readiness; the expiration count is not used.
  ssize_t r = read(timerFd_, &expirations, sizeof expirations);
  (void)r;
  std::int64_t now = NowNanoseconds();
  std::vector<std::function<void()>> due;
  // Due calls are taken out and the timer rearmed before any runs, so a call that schedules more
  // works on a consistent map.
  while (!timers_.empty() && timers_.begin()->first <= now) {
    due.push_back(std::move(timers_.begin()->second));
    timers_.erase(timers_.begin());
  }
  ArmTimer();
  for (auto& call : due) call();
}

EventLoop::~EventLoop() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Once closed, Post drops calls and HandOver returns false. Each hand-over already waiting is
    // released with outcome 2.
    shared_->closed = true;
    for (Item& item : shared_->queue) {
      if (item.call) Complete(*item.call, 2);
    }
    shared_->queue.clear();
  }
  close(timerFd_);
  close(wakeFd_);
  close(epollFd_);
}

void EventLoop::Push(Item item) {
  // Called with the shared mutex held.
  shared_->queue.push_back(std::move(item));
  // On the main thread within a turn, Turn's end signals if the queue is not empty, which saves an
  // eventfd write per item.
  if (std::this_thread::get_id() == mainThread_ && inTurn_) return;  // the turn's end signals
  SignalLocked();
}

void EventLoop::SignalLocked() {
  // The signalled flag limits it to one write per wake.
  if (shared_->signalled) return;
  std::uint64_t one = 1;
  ssize_t r = write(wakeFd_, &one, sizeof one);
  (void)r;  // a full counter is still readable, which is all we need
  shared_->signalled = true;
}

void EventLoop::ClearWakeLocked() {
  if (!shared_->signalled) return;
  std::uint64_t value;
  // Reading resets the eventfd counter to zero.
  ssize_t r = read(wakeFd_, &value, sizeof value);
  (void)r;
  shared_->signalled = false;
}

bool EventLoop::PopFront(Item& item) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  auto& queue = shared_->queue;
  if (queue.empty()) return false;
  item = std::move(queue.front());
  queue.pop_front();
  // The wake is cleared only once the queue is empty.
  if (queue.empty()) ClearWakeLocked();
  return true;
}

void EventLoop::Post(std::function<void()> call) {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (shared_->closed) return;
  Push(Item{std::move(call), nullptr});
}

bool EventLoop::HandOver(std::function<void()> call) {
  HandOverCall request;
  request.call = std::move(call);
  {
    // The local copy keeps the shared state, and so its mutex, alive while locked.
    std::shared_ptr<Shared> shared = shared_;
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->closed) return false;
    // The request lives on this stack frame; the queue holds only its address until Complete.
    Push(Item{nullptr, &request});
  }
  for (;;) {
    int outcome = request.outcome.load(std::memory_order_acquire);
    // The acquire load pairs with Complete's release store. The loop repeats through spurious
    // wakeups until the outcome is no longer 0.
    if (outcome != 0) return outcome == 1;
    FutexWait(request.outcome, 0);
  }
}

std::size_t EventLoop::Pending() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->queue.size();
}

bool EventLoop::Watch(int fd, std::uint32_t events, ReadyHandler handler) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  auto it = watches_.find(fd);
  if (it != watches_.end()) {
    // Re-watching a descriptor gives it a new generation, so readiness noted under the old handler
    // is skipped in Poll.
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) != 0) return false;
    it->second = WatchEntry{std::move(handler), nextGeneration_++};
    return true;
  }
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  watches_.emplace(fd, WatchEntry{std::move(handler), nextGeneration_++});
  return true;
}

int EventLoop::Rewatch(int fd, std::uint32_t events) {
  assert(watches_.count(fd) != 0);
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  // Answers 0 or the errno of the failed change.
  return epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
}

void EventLoop::Unwatch(int fd) {
  if (watches_.erase(fd) == 0) return;
  // A watched descriptor is open (closing one takes Forget), so removing it cannot fail.
  int r = epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  assert(r == 0);
  (void)r;
}

bool EventLoop::Poll(int timeoutMs) {
  epoll_event events[256];
  int n = epoll_wait(epollFd_, events, 256, timeoutMs);
  // A timeout or error, such as EINTR, counts as nothing handled.
  if (n <= 0) return false;
  bool any = false;
  // Note each ready descriptor's registration first: a handler may unwatch or re-watch another one.
  struct Ready {
    int fd;
    std::uint32_t events;
    std::uint64_t generation;
  };
  std::vector<Ready> ready;
  ready.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    // The wake descriptor only ends the wait; Turn drains the queue.
    if (fd == wakeFd_) continue;
    if (fd == timerFd_) {
      RunDueTimers();
      any = true;
      continue;
    }
    auto it = watches_.find(fd);
    if (it == watches_.end()) continue;
    ready.push_back(Ready{fd, events[i].events, it->second.generation});
  }
  for (const Ready& r : ready) {
    auto it = watches_.find(r.fd);
    // Skipped if an earlier handler in this batch unwatched or re-watched the descriptor.
    if (it == watches_.end() || it->second.generation != r.generation) continue;
    ReadyHandler handler = it->second.handler;  // the handler may unwatch itself
    handler(r.events);
    any = true;
  }
  return any;
}

bool EventLoop::ProcessReady() { return Turn(0); }

bool EventLoop::Turn(int timeoutMs) {
  inTurn_ = true;
  bool any = Poll(timeoutMs);
  // Run what is queued now; what arrives meanwhile waits for the next turn, so polling keeps its share.
  std::size_t count = Pending();
  for (std::size_t i = 0; i < count; ++i) {
    Item item;
    if (!PopFront(item)) break;
    any = true;
    if (item.call) {
      RunCall(*item.call);
    } else {
      item.posted();
    }
  }
  inTurn_ = false;
  // inTurn_ is already false here, so items posted from the hook signal the eventfd themselves.
  if (turnEnd_) turnEnd_();
  // The descriptor must stay readable while anything waits, for a host loop that polls it.
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (!shared_->queue.empty()) SignalLocked();
  return any;
}

void EventLoop::RunCall(HandOverCall& call) {
  call.call();
  // The outcome is set only after the call returns, so HandOver returns after the call has run.
  Complete(call, 1);
}

void EventLoop::Complete(HandOverCall& call, int outcome) {
  // Once the outcome is stored the caller may return and its record be gone: only the address is kept.
  const void* address = &call.outcome;
  // The release store publishes the call's effects before the waiter is woken.
  call.outcome.store(outcome, std::memory_order_release);
  FutexWake(address, 1);
}

// Runs only hand-over calls and leaves posted calls queued in order. The lock is released while
// each call runs.
void EventLoop::RunHandOvers() {
  for (;;) {
    HandOverCall* call = nullptr;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      auto& queue = shared_->queue;
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (it->call) {
          call = it->call;
          queue.erase(it);
          if (queue.empty()) ClearWakeLocked();
          break;
        }
      }
    }
    if (call == nullptr) return;
    RunCall(*call);
  }
}

// With items already queued, the turn does not block.
bool EventLoop::RunOnce(int timeoutMs) { return Turn(Pending() == 0 ? timeoutMs : 0); }

void EventLoop::Run() {
  // quit_ is reset so Run can start again after an earlier quit; each turn waits without a
  // timeout.
  quit_ = false;
  while (!quit_) RunOnce(-1);
}

}  // namespace tapline::platform
