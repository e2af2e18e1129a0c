/*
 * Builds the activity log's text lines and appends them to the log file. Each builder starts from
 * the time text and clips the parts a client can influence (login, host, message, free text) with
 * Cut to fixed maxima, so a line's length is bounded whatever a client sends. AppendLogLine then
 * masks control characters and writes each finished line with its own open, write and close, so no
 * descriptor stays open between events.
 */
#include "service/ActivityLog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qv {

namespace {

std::string_view Cut(std::string_view s, size_t max) {
    return s.size() > max ? s.substr(0, max) : s;
}

}  // namespace

std::string FormatLogTime(const std::tm& t) {
    char text[64];
    // tm_mon counts from 0 and tm_year from 1900, so both are adjusted. A tm_mon of 2 prints as
    // "03".
    std::snprintf(text, sizeof text, "%02d-%02d-%d %02d:%02d:%02d", t.tm_mon + 1, t.tm_mday,
                  t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string FormatLogTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct instead of a shared static one, so concurrent callers
    // do not overwrite each other.
    localtime_r(&now, &local);
    return FormatLogTime(local);
}

std::string PeerText(std::string_view address, std::string_view hostName) {
    // A resolved name wins over the address. Either one is clipped to kLogHostMax.
    if (!hostName.empty()) return std::string(" HOST ") + std::string(Cut(hostName, kLogHostMax));
    return std::string(" IP ") + std::string(Cut(address, kLogHostMax));
}

std::string ReverseLookupIPv4(std::string_view address) {
    // Copied because inet_pton needs a NUL-terminated string. An IPv6 text fails here and yields
    // empty.
    std::string text(address);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, text.c_str(), &sin.sin_addr) != 1) return {};
    char host[NI_MAXHOST] = {};
    // NI_NAMEREQD makes the lookup fail instead of returning the numeric form, so the caller falls
    // back to " IP ".
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return {};
    return host;
}

std::string TextLine(std::string_view time, std::string_view text) {
    std::string line(time);
    line += ' ';
    line += Cut(text, kLogTextMax);
    return line;
}

std::string ConnectionEventLine(std::string_view time, std::string_view peer, int protocol,
                                int kind, int method, std::string_view login) {
    std::string line(time);
    line += peer;
    line += protocol == kLogTelnet ? " TELNET " : " SSH ";
    std::string_view user = Cut(login, kLogLoginMax);
    switch (kind) {
        case kEventLoggedOn:
            line += user;
            // Any method other than both or public key is written as password.
            line += method == kMethodBoth ? " successfully logged on using password and public key."
                    : method == kMethodPublicKey ? " successfully logged on using public key."
                                                 : " successfully logged on using password.";
            break;
        // An attempt line has no login, since none is known yet.
        case kEventAttempt:
            line += "connection attempt.";
            break;
        case kEventBadPassword:
            line += user;
            line += " submitted a bad password.";
            break;
        case kEventBadKey:
            line += user;
            line += " submitted a bad key.";
            break;
        case kEventHostRefused:
            line += user;
            line += " can't connect. IP isn't allowed due to host restrictions.";
            break;
        case kEventDisconnected:
            line += user;
            line += " disconnected.";
            break;
        case kEventUserUnknown:
            line += user;
            line += ": user unknown.";
            break;
        default:
            break;
    }
    return line;
}

std::string ServiceEventLine(std::string_view time, int service, bool denied,
                             std::string_view login) {
    std::string line(time);
    // Any service value other than SFTP or tunneling is written as Shell.
    line += service == kLogServiceSFTP        ? " SFTP"
            : service == kLogServiceTunneling ? " Tunneling"
                                              : " Shell";
    line += denied ? " service denied to user " : " service granted to user ";
    line += Cut(login, kLogLoginMax);
    line += '.';
    return line;
}

std::string ConnectionMessageLine(std::string_view time, std::string_view peer,
                                  std::string_view login, std::string_view text) {
    std::string line(time);
    line += peer;
    line += ' ';
    line += Cut(login, kLogLoginMax);
    line += ' ';
    line += Cut(text, kLogMessageMax);
    return line;
}

bool AppendLogLine(const std::string& path, std::string_view line) {
    std::string out(line);
    for (char& c : out) {
        // This also replaces line breaks inside the text, so the single newline added next is the
        // only one.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    out += '\n';
    // Non-blocking: a FIFO without reader named as log file must not hold the
    // server; the line is lost and reported like any other failure.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                    0640);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (done < out.size()) {
        // Partial writes continue from where they stopped. A return of 0 counts as failure so the
        // loop cannot spin.
        ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        // A full FIFO or pipe gives EAGAIN under O_NONBLOCK, which ends the loop as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A close error also counts, since a delayed write error can surface only there.
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace qv
