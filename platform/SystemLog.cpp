/*
 * Writes informational messages to syslog under the daemon facility, with one mutex guarding
 * whether the log is open. If OpenSystemLog was not called first, SystemLogInfo opens the log
 * itself without echoing to stderr.
 */
#include "platform/SystemLog.h"

#include <syslog.h>

#include <mutex>
#include <string>

namespace qv {

namespace {

std::mutex g_lock;
bool g_open = false;

void OpenLocked(bool echo) {
    if (g_open) closelog();
    openlog(kSystemLogIdentity, LOG_PID | LOG_NDELAY | (echo ? LOG_PERROR : 0), LOG_DAEMON);
    g_open = true;
}

}  // namespace

void OpenSystemLog(bool echoToStderr) {
    std::lock_guard<std::mutex> hold(g_lock);
    OpenLocked(echoToStderr);
}

void SystemLogInfo(std::string_view text) {
    std::string line(text);
    for (char& c : line) {
        // Control characters become '?' so that each message stays a single log line.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_open) OpenLocked(false);
    syslog(LOG_INFO, "%s", line.c_str());
}

void CloseSystemLog() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_open) closelog();
    g_open = false;
}

}  // namespace qv
