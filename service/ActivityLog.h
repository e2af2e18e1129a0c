// The activity log: one text line per event, appended to the log file.
//
// Line formats (T = FormatLogTime, PEER = " IP " + address, or " HOST " +
// name when resolving is on and a reverse lookup of an IPv4 address works):
//
//   text line:           T + " " + text
//   connection event:    T + PEER + " SSH " / " TELNET " + the kind's part
//   service event:       T + " Shell" / " SFTP" / " Tunneling" +
//                        " service granted to user " / " service denied to user "
//                        + LOGIN + "."
//   connection message:  T + PEER + " " + LOGIN + " " + text
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace qv {

enum LogProtocol : int { kLogSSH = 0, kLogTelnet = 1 };

// Kinds of connection event (5 is not used).
enum ConnectionEventKind : int {
    kEventLoggedOn = 0,
    kEventAttempt = 1,
    kEventBadPassword = 2,
    kEventBadKey = 3,
    kEventHostRefused = 4,
    kEventDisconnected = 6,
    kEventUserUnknown = 7,
};

// How a logon succeeded (kEventLoggedOn only).
enum LogonMethod : int { kMethodPassword = 0, kMethodPublicKey = 1, kMethodBoth = 2 };

enum LogService : int { kLogServiceShell = 0, kLogServiceSFTP = 1, kLogServiceTunneling = 2 };

// Limits on the parts of a line.
inline constexpr size_t kLogLoginMax = 257;
inline constexpr size_t kLogHostMax = 256;
inline constexpr size_t kLogMessageMax = 1024;
inline constexpr size_t kLogTextMax = 13000;

// "MM-DD-YYYY hh:mm:ss" of the given local time (month, day, hour, minute and
// second with at least two digits, the year in full).
std::string FormatLogTime(const std::tm& local);
// The same for the current local time.
std::string FormatLogTime();

// PEER: " HOST " + `hostName` when it is not empty, else " IP " + `address`.
std::string PeerText(std::string_view address, std::string_view hostName);

// The host name of an IPv4 address by reverse lookup; empty when `address` is
// no dotted IPv4 address or the lookup finds no name.
std::string ReverseLookupIPv4(std::string_view address);

std::string TextLine(std::string_view time, std::string_view text);
// An unlisted kind gives only the prefix up to the protocol.
std::string ConnectionEventLine(std::string_view time, std::string_view peer, int protocol,
                                int kind, int method, std::string_view login);
std::string ServiceEventLine(std::string_view time, int service, bool denied,
                             std::string_view login);
std::string ConnectionMessageLine(std::string_view time, std::string_view peer,
                                  std::string_view login, std::string_view text);

// Appends `line` and a newline to the file at `path` (created with mode 0640
// when missing), opening and closing it for this one line. Control
// characters in the line (a login or path chosen by a client could hold line
// breaks and forge entries) are written as '?'. False when the file cannot be
// opened or written.
bool AppendLogLine(const std::string& path, std::string_view line);

}  // namespace qv
