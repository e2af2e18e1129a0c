// The system log (syslog, identity "quorvelservice"): where the service
// reports what an administrator must see even when the activity log is off
// or cannot be written.
#pragma once

#include <string_view>

namespace qv {

constexpr const char* kSystemLogIdentity = "quorvelservice";

// Opens the log once per process. With `echoToStderr` every entry is also
// written to standard error (a program run in a terminal); a service's
// standard error already goes to the journal, so it passes false.
void OpenSystemLog(bool echoToStderr);

// One information entry; opens the log without echo when OpenSystemLog was
// not called. Control characters are sent as '?' so one call is one entry.
void SystemLogInfo(std::string_view text);

void CloseSystemLog();

}  // namespace qv
