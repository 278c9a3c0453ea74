// Builds the HTTP exchanges of each connection from what the relay understood of its HTTP, and hands
// each one, once complete, to its listeners (the HAR export, the Connections tab). Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http/exchange.h"
#include "log/traffic_sink.h"

namespace tapline::log {

class ExchangeListener {
 public:
  virtual ~ExchangeListener() = default;
  // A request with its answer (or without one, when the connection ended first). Valid during the call.
  virtual void ExchangeCompleted(const http::Exchange& exchange) = 0;
};

class HttpExchanges : public TrafficSink {
 public:
  bool WantsHttpFields() const override { return true; }
  // Listeners are told in the order they were added; each must outlive this object or be removed first.
  void AddListener(ExchangeListener* listener);

  // Every exchange still open is completed as cut short (a stop, or its connection's close).
  void FinishAll();
  std::size_t OpenExchanges() const;

  void Opened(const ConnectionOpened& event) override;
  void ServerConnected(std::int32_t id, const platform::Endpoint& server, TimePoint at) override;
  void ConnectFailed(std::int32_t /*id*/, const platform::Endpoint& /*server*/, TimePoint /*at*/) override {}
  void Data(const DataRead& event) override;
  void Http(const HttpEvent& event) override;
  void StreamEnded(std::int32_t /*id*/, Direction /*direction*/, TimePoint /*at*/) override {}
  void Closed(std::int32_t id, bool orderly, TimePoint at) override;
  void Flush() override {}

 private:
  struct Pending {
    http::Exchange exchange;
    std::uint64_t message = 0;  // the request's number on its connection
  };
  // When each direction's current message began: the first block read after the previous message ended,
  // or, when the next message began in that message's last block, the time that block was read.
  struct Starts {
    bool awaiting = true;           // no message of this direction has begun since the last one ended
    std::optional<TimePoint> next;  // the first block read while awaiting
    TimePoint lastEnd;
    TimePoint Take(TimePoint fallback);
  };
  struct Connection {
    std::string client;
    std::string server;
    std::deque<Pending> exchanges;  // in request order; answers go to the oldest not completed
    bool readingRequest = false;    // the newest exchange's request has not ended
    bool readingAnswer = false;     // the oldest exchange's final answer has not ended
    Starts starts[2];
  };

  void RequestEvent(Connection& c, const HttpEvent& event);
  void AnswerEvent(Connection& c, const HttpEvent& event);
  void Complete(Connection& c, bool cutShort);  // hands the oldest exchange out and lets it go

  std::map<std::int32_t, Connection> connections_;
  std::vector<ExchangeListener*> listeners_;
};

}  // namespace tapline::log
