// Pairing requests with their answers, in order (HTTP/1.x answers come in the order of the requests).
#include "http/connection_reader.h"

namespace tapline::http {

void ConnectionReader::FromClient(const char* data, std::size_t n, std::vector<RequestEvent>& events) {
  std::size_t known = events.size();
  requests_.Feed(data, n, events);
  for (std::size_t i = known; i < events.size(); ++i) {
    if (const auto* head = std::get_if<RequestHead>(&events[i])) {
      responses_.RequestSent(RequestReader::KindOf(head->method));
    }
  }
}

void ConnectionReader::FromServer(const char* data, std::size_t n, std::vector<ResponseEvent>& events,
                          std::vector<RequestEvent>& requestEvents) {
  std::size_t known = events.size();
  responses_.Feed(data, n, events);
  for (std::size_t i = known; i < events.size(); ++i) {
    const auto* head = std::get_if<ResponseHead>(&events[i]);
    if (head != nullptr && !head->interim) {
      std::size_t before = requestEvents.size();
      requests_.Answered(head->status, requestEvents);
      // Requests read after an answer let them through tell the answer reader too.
      for (std::size_t k = before; k < requestEvents.size(); ++k) {
        if (const auto* request = std::get_if<RequestHead>(&requestEvents[k])) {
          responses_.RequestSent(RequestReader::KindOf(request->method));
        }
      }
    }
  }
}

}  // namespace tapline::http
