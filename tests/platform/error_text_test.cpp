// Every text the log can show for an error, pinned: users and their scripts read these words.
#include <netdb.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/error_text.h"

namespace tapline::platform {
namespace {

// Pins the exact words ErrorText returns for each errno or getaddrinfo EAI_ code. Several codes
// share one text: EPIPE uses ECONNRESET's words, ENOMEM uses ENOBUFS's, and EINPROGRESS uses
// EAGAIN's. A code outside the named set must read "Unhandled error (N): " followed by the
// system's own description, where N is the constant's value on the system the test runs on.
TEST(ErrorText, EveryNamedErrorKeepsItsWordsAndTheRestSayTheSystemsReason) {
  struct Case {
    int error;
    const char* text;
  } cases[] = {
      {EMFILE, "Too many open files"},
      {ENFILE, "Too many open files"},
      {EAGAIN, "Resource temporarily unavailable"},
      {EINPROGRESS, "Resource temporarily unavailable"},
      {EADDRINUSE, "Address already in use"},
      {ENETDOWN, "Network is down"},
      {ENETUNREACH, "Network is unreachable"},
      {ENETRESET, "Network dropped connection on reset"},
      {ECONNABORTED, "Software caused connection abort"},
      {ECONNRESET, "Connection reset by peer"},
      {EPIPE, "Connection reset by peer"},
      {ENOBUFS, "No buffer space is available"},
      {ENOMEM, "No buffer space is available"},
      {ETIMEDOUT, "Connection timed out"},
      {ECONNREFUSED, "Connection refused"},
      {EAI_NONAME, "Host not found"},
      {EAI_AGAIN, "Non-authoritative host not found"},
      {EAI_NODATA, "Valid name, no data record of requested type"},
      {EAI_ADDRFAMILY, "Valid name, no data record of requested type"},
      {EAI_FAIL, "This is a non-recoverable error"},
      {EAI_MEMORY, "This is a non-recoverable error"},
      {EAI_SYSTEM, "This is a non-recoverable error"},
      // Not named: the number the system uses, with its own words, never another platform's number.
      {EADDRNOTAVAIL, "Unhandled error (99): Cannot assign requested address"},
      {EACCES, "Unhandled error (13): Permission denied"},
      {EHOSTUNREACH, "Unhandled error (113): No route to host"},
      {EPROTO, "Unhandled error (71): Protocol error"},
  };
  // Streaming the error number into the failure message shows which row failed, since several rows
  // expect the same text.
  for (const Case& c : cases) EXPECT_EQ(ErrorText(c.error), c.text) << "error " << c.error;
}

}  // namespace
}  // namespace tapline::platform
