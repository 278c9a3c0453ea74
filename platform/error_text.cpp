#include "platform/error_text.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

namespace tapline::platform {

namespace {

// The texts users of the log have always read, kept word for word.
const char* NamedText(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE: return "Too many open files";
    case EAGAIN:
    case EINPROGRESS: return "Resource temporarily unavailable";
    case EADDRINUSE: return "Address already in use";
    case ENETDOWN: return "Network is down";
    case ENETUNREACH: return "Network is unreachable";
    case ENETRESET: return "Network dropped connection on reset";
    case ECONNABORTED: return "Software caused connection abort";
    case ECONNRESET:
    case EPIPE: return "Connection reset by peer";
    case ENOBUFS:
    case ENOMEM: return "No buffer space is available";
    case ETIMEDOUT: return "Connection timed out";
    case ECONNREFUSED: return "Connection refused";
    case EAI_NONAME: return "Host not found";
    case EAI_AGAIN: return "Non-authoritative host not found";
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return "Valid name, no data record of requested type";
    default: return nullptr;
  }
}

}  // namespace

std::string ErrorText(int error) {
  if (const char* text = NamedText(error)) return text;
  // Any other lookup failure (a broken resolver configuration, a failed system call inside it).
  if (error < 0) return "This is a non-recoverable error";
  std::string text = "Unhandled error (" + std::to_string(error) + ")";
  if (error == 0) return text;
  char buffer[128];
  // The GNU strerror_r answers its own text, which may or may not be in `buffer`.
  const char* system = strerror_r(error, buffer, sizeof buffer);
  return text + ": " + system;
}

}  // namespace tapline::platform
