// The log's text for an error: an errno value (positive) or a lookup's EAI_* value (negative).
// Pure: any thread.
#pragma once

#include <string>

namespace tapline::platform {

// The fixed English text the log shows for an error; one the table does not name reads
// "Unhandled error (<number>): <the system's text>".
std::string ErrorText(int error);

}  // namespace tapline::platform
