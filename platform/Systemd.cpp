/*
 * Talks to systemd both from inside the running service and from the installer. SdNotify sends
 * state datagrams to the socket named by NOTIFY_SOCKET. ServiceUnitText, InstallServiceUnit and
 * RemoveServiceUnit build, write and delete the unit file. The unit text refuses control
 * characters and quotes each path with QuoteUnitValue, and InstallServiceUnit turns the empty text
 * of that refusal into EINVAL. Install and remove run systemctl only when the unit directory is
 * the system one and systemd is running, so installs into a directory named by
 * QUORVEL_SYSTEMD_UNIT_DIR never touch the running systemd.
 */
#include "platform/Systemd.h"

#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

// The process environment, passed to posix_spawn so that systemctl inherits it.
extern char** environ;

namespace qv {

namespace {

bool HasControlCharacter(std::string_view text) {
    for (char c : text) {
        // The cast makes bytes of 0x80 and above (UTF-8) pass, so only ASCII controls and DEL are
        // refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// A double-quoted unit argument: C escapes for "\" and the quote, "%%" for a
// literal "%" (specifiers), and in command lines "$$" for a literal "$".
std::string QuoteUnitValue(std::string_view text, bool commandLine) {
    // Example: a%b"c becomes "a%%b\"c", and in a command line $HOME becomes "$$HOME".
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        else if (c == '%')
            out += '%';
        else if (c == '$' && commandLine)
            out += '$';
        out += c;
    }
    out += '"';
    return out;
}

bool SystemdRunning() {
    struct stat st {};
    // A directory /run/systemd/system exists only while systemd is the running init.
    return ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs systemctl with the given arguments and waits for it; its result is not
// needed by any caller beyond having tried.
void RunSystemctl(std::initializer_list<const char*> arguments) {
    // Prefers /usr/bin/systemctl when it is executable, otherwise tries /bin/systemctl.
    const char* program =
        ::access("/usr/bin/systemctl", X_OK) == 0 ? "/usr/bin/systemctl" : "/bin/systemctl";
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    for (const char* a : arguments) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A failed spawn is dropped silently, matching the "tried is enough" rule above.
    if (posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) return;
    int status = 0;
    // Waiting reaps the child so no zombie stays behind, and EINTR restarts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool UsesSystemDirectory() {
    return UnitDirectory() == kSystemUnitDirectory;
}

std::string UnitPath() {
    return UnitDirectory() + "/" + kServiceUnitName;
}

}  // namespace

bool NotifySocketPresent() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    return path != nullptr && *path != '\0';
}

bool SdNotify(std::string_view state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || *path == '\0') return false;
    size_t length = std::strlen(path);
    sockaddr_un address{};
    // Requires a strictly shorter length so the name fits sun_path; only a filesystem path ('/')
    // or an abstract name ('@') is accepted.
    if (length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length);
    // The abstract namespace is marked by a leading NUL in place of the '@'.
    if (path[0] == '@') address.sun_path[0] = '\0';
    // The length counts no terminator, because for an abstract name every byte, trailing ones
    // included, is part of the name.
    socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ssize_t sent;
    do {
        sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr*>(&address), addressLength);
    } while (sent < 0 && errno == EINTR);
    ::close(fd);
    // True only when the whole state went out as one datagram.
    return sent == static_cast<ssize_t>(state.size());
}

std::string UnitDirectory() {
    const char* dir = std::getenv("QUORVEL_SYSTEMD_UNIT_DIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return kSystemUnitDirectory;
}

std::string ServiceUnitText(std::string_view executable, std::string_view programDirectory,
                            bool setHome) {
    if (HasControlCharacter(executable) || HasControlCharacter(programDirectory)) return {};
    std::string text =
        "[Unit]\n"
        "Description=QuorvelService SSH and Telnet server\n"
        "After=network.target\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "NotifyAccess=main\n";
    if (setHome) {
        std::string assignment = "QUORVEL_HOME=";
        assignment += programDirectory;
        text += "Environment=" + QuoteUnitValue(assignment, false) + "\n";
    }
    text += "ExecStart=" + QuoteUnitValue(executable, true) + "\n";
    text +=
        "KillMode=mixed\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    return text;
}

bool ServiceUnitInstalled() {
    struct stat st {};
    return ::stat(UnitPath().c_str(), &st) == 0;
}

int InstallServiceUnit(const std::string& text) {
    if (text.empty()) return EINVAL;
    std::string path = UnitPath();
    if (int error = ReplaceFileContents(path, text, 0644); error != 0) return error;
    // The reload lets systemd see the new or changed unit. A private test directory skips it.
    if (UsesSystemDirectory() && SystemdRunning()) RunSystemctl({"daemon-reload"});
    return 0;
}

int RemoveServiceUnit() {
    if (!ServiceUnitInstalled()) return 0;
    bool system = UsesSystemDirectory() && SystemdRunning();
    // The service is stopped before its unit disappears. --no-block returns without waiting for
    // the stop.
    if (system) RunSystemctl({"stop", "--no-block", kServiceUnitName});
    // ENOENT is tolerated in case the file vanished after the existence check.
    if (::unlink(UnitPath().c_str()) != 0 && errno != ENOENT) return errno;
    // The reload after unlinking makes systemd forget the removed unit.
    if (system) RunSystemctl({"daemon-reload"});
    return 0;
}

}  // namespace qv
