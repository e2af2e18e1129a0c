/*
 * Implements the server object. The constructor sets the defaults and looks up the host name and
 * IPv4 address. Start checks the protocol and keys, applies the port, opens an IPv6 or IPv4
 * listener, and writes out the console helper when engine 1 is set. OnAccept takes pending
 * connections in batches. AcceptConnection wraps each in a CSSHUser, lets OnConnecting refuse it,
 * adds it to connections_ and sends the SSH-2 identification line. PauseListening drops the
 * listener but keeps listening_ set, so a later Start reopens it without resetting connection ids.
 */
#include "sshd/CqenSSHDCom.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/CryptoTable.h"
#include "net/WinsockErrors.h"
#include "platform/AtomicFile.h"
#include "sshd/CSSHUser.h"
#include "sshd/ConsoleHelperImage.h"
#include "sshd/ErrorText.h"

namespace qv {

namespace {

constexpr int kListenBacklog = 128;
constexpr int kAcceptBatch = 64;

// Uses $SHELL when it is set and not empty, otherwise /bin/sh.
std::string DefaultShell() {
    const char* shell = std::getenv("SHELL");
    return shell && *shell ? shell : "/bin/sh";
}

// "Qenworth " and the version cut before its third dot.
std::string DefaultVersionText() {
    std::string v = kProductVersion;
    size_t dot = 0;
    for (int i = 0; i < 3 && dot != std::string::npos; ++i) dot = v.find('.', i == 0 ? 0 : dot + 1);
    return "Qenworth " + (dot == std::string::npos ? v : v.substr(0, dot));
}

}  // namespace

CqenSSHDCom::CqenSSHDCom() {
    // Session threads write to pipes whose reader may be gone; that must be
    // an error return, not the end of the server. Child processes get the
    // default disposition back when they start.
    signal(SIGPIPE, SIG_IGN);
    shell_ = DefaultShell();
    versionText_ = DefaultVersionText();
    connections_ = new CSSHUsers;  // holds the creator's reference
    CreateKeyStore();

    // The buffer is zeroed and one byte is held back, so the name stays terminated. The host name
    // and address stay empty if a lookup fails.
    char name[1024] = {};
    if (gethostname(name, sizeof name - 1) == 0) {
        hostName_ = name;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* res = nullptr;
        if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
            char text[INET_ADDRSTRLEN] = {};
            auto* sin = reinterpret_cast<sockaddr_in*>(res->ai_addr);
            if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) hostAddress_ = text;
            freeaddrinfo(res);
        }
    }
}

// Stop replaces connections_ with a fresh collection, so the release that follows frees that one.
CqenSSHDCom::~CqenSSHDCom() {
    Trace("CqenSSHD::dtor begin\r\n");
    Stop();
    if (connections_) connections_->Release();
    connections_ = nullptr;
    ReleaseKeyStore();
    RemoveConsoleHelper();
    Trace("CqenSSHD::dtor end\r\n");
}

// This is refused while listening_ is set, and that includes while paused.
int CqenSSHDCom::SetConsoleEngine(int v) {
    if (listening_) return kErrCannotChangeProtocol;
    consoleEngine_ = v;
    return 0;
}

int CqenSSHDCom::SetProtocol(int v) {
    if (listening_) return kErrCannotChangeProtocol;
    protocol_ = v;
    return 0;
}

void CqenSSHDCom::SetTraceFile(std::string path) {
    traceFile_ = std::move(path);
    if (!traceFile_.empty()) Trace("----------- NEW SESSION STARTED ------------\r\n");
}

// When FipsLibraryActive reports true, only SSH2 may start. SSH2 also needs keys to be loaded.
int CqenSSHDCom::Start(std::optional<std::string> port) {
    if (FipsLibraryActive() && protocol_ != kProtocolSSH2) return kErrFipsProtocol;
    if (protocol_ == kProtocolSSH2 && !KeysLoaded()) return kErrKeysNotLoaded;

    // The port text applies only when not resuming from a pause, and only if it parses completely.
    // For example, "22x" or "70000" leaves port_ unchanged.
    if (!paused_ && port && !port->empty()) {
        int value = 0;
        const char* b = port->data();
        const char* e = b + port->size();
        auto [p, ec] = std::from_chars(b, e, value);
        // Any TCP port number; negative or larger values leave the port as it is.
        if (ec == std::errc() && p == e && value >= 0 && value <= 65535) port_ = value;
    }

    // A socket is opened unless the server is already listening and not paused.
    if (!(listening_ && !paused_)) {
        if (!paused_) nextConnectionId_ = 0;
        listenSocket_ = std::make_unique<ListenSocket>(this);

        sockaddr_storage addr{};
        socklen_t addrLen = 0;
        int family = AF_INET;
        // The IPv6 address is either any-address or a name that must resolve to an IPv6 address.
        // If neither works, addrLen stays 0 and the code falls through to IPv4.
        if (ipv6_) {
            auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr);
            if (listenAddress_.empty()) {
                sin6->sin6_addr = in6addr_any;
                addrLen = sizeof(sockaddr_in6);
            } else {
                addrinfo hints{};
                hints.ai_flags = AI_CANONNAME;
                addrinfo* res = nullptr;
                if (getaddrinfo(listenAddress_.c_str(), nullptr, &hints, &res) == 0 && res) {
                    if (res->ai_family == AF_INET6) {
                        std::memcpy(sin6, res->ai_addr, sizeof(sockaddr_in6));
                        addrLen = sizeof(sockaddr_in6);
                    }
                    freeaddrinfo(res);
                }
            }
            if (addrLen) {
                sin6->sin6_family = AF_INET6;
                sin6->sin6_port = htons(static_cast<uint16_t>(port_));
                family = AF_INET6;
            }
        }
        if (!addrLen) {
            auto* sin = reinterpret_cast<sockaddr_in*>(&addr);
            sin->sin_family = AF_INET;
            sin->sin_port = htons(static_cast<uint16_t>(port_));
            if (listenAddress_.empty()) {
                sin->sin_addr.s_addr = htonl(INADDR_ANY);
            } else {
                // In the IPv4 case, listenAddress_ must be a dotted address; otherwise Start
                // returns WSAEINVAL.
                in_addr_t a = inet_addr(listenAddress_.c_str());
                if (a == INADDR_NONE) {
                    listenSocket_.reset();
                    return WSAEINVAL;
                }
                sin->sin_addr.s_addr = a;
            }
            addrLen = sizeof(sockaddr_in);
        }

        int fd = listenSocket_->CreateSocket(family, SOCK_STREAM, 0);
        if (fd < 0) {
            int err = LastSocketError();
            listenSocket_.reset();
            return err;
        }
        // Lets a restarted server bind while old connections linger in
        // TIME_WAIT; it never lets two listeners share the port.
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Keeps the IPv6 listener to IPv6 connections only.
        if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        listenSocket_->SelectEvents(FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 ||
            listen(fd, kListenBacklog) != 0) {
            int err = RecordSocketErrno();
            listenSocket_.reset();
            return err;
        }
        listening_ = true;
        paused_ = false;
    }

    // The helper is written on every Start with engine 1, including when the server is already
    // listening.
    if (consoleEngine_ == 1) WriteConsoleHelper();
    // Port 0 asked the kernel for a free port. Reading the bound port back makes port_ report the
    // real number.
    if (port_ == 0 && listenSocket_) {
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        if (getsockname(listenSocket_->Handle(), reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
            port_ = bound.ss_family == AF_INET6
                        ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        }
    }
    return 0;
}

// The temporary directory is made on the first call and reused after that. On failure, or when no
// image is linked, the result is false and helperPath_ is left as it was; PrepareConsoleHost
// refuses to start while it is empty.
bool CqenSSHDCom::WriteConsoleHelper() {
    std::span<const uint8_t> image = ConsoleHelperImage();
    if (image.empty()) return false;
    if (helperDirectory_.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qenCmdTerm.XXXXXX";
        if (!mkdtemp(pattern.data())) return false;
        // Users whose sessions run the helper must reach it; nobody but the
        // server may change it, and the directory cannot be listed.
        chmod(pattern.c_str(), 0711);
        helperDirectory_ = pattern;
    }
    std::string path = helperDirectory_ + "/qenCmdTerm";
    // Replaced, not rewritten in place: sessions may be running the old copy.
    if (ReplaceFileContents(
            path, std::string_view(reinterpret_cast<const char*>(image.data()), image.size()),
            0755) != 0)
        return false;
    helperPath_ = path;
    return true;
}

// Errors from unlink and rmdir are ignored, and both paths are cleared regardless.
void CqenSSHDCom::RemoveConsoleHelper() {
    if (helperDirectory_.empty()) return;
    ::unlink((helperDirectory_ + "/qenCmdTerm").c_str());
    ::rmdir(helperDirectory_.c_str());
    helperDirectory_.clear();
    helperPath_.clear();
}

// listening_ stays set, so settings stay locked and the next Start resumes.
int CqenSSHDCom::PauseListening() {
    if (listening_) {
        listenSocket_.reset();
        paused_ = true;
    }
    return 0;
}

// The old collection is emptied and released, then a new one takes its place, so connections_ is
// never null after Stop.
int CqenSSHDCom::Stop() {
    listenSocket_.reset();
    listening_ = false;
    paused_ = false;
    if (connections_) {
        connections_->RemoveAll();
        connections_->Release();
    }
    connections_ = new CSSHUsers;
    return 0;
}

void CqenSSHDCom::OnAccept(int /*error*/) {
    // Takes what is pending (up to a bound, so a flood cannot hold the thread);
    // the listening socket signals again for the rest.
    for (int i = 0; i < kAcceptBatch && listenSocket_; ++i) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(listenSocket_->Handle(), reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        // A failed accept, including when nothing is pending, ends the batch.
        if (fd < 0) return;
        AcceptConnection(fd, peer, len);
    }
}

// Ids count up from nextConnectionId_. If OnConnecting sets allow to 0, the socket is closed and
// the user is destroyed before it is added to connections_.
void CqenSSHDCom::AcceptConnection(int fd, const sockaddr_storage& peer, socklen_t len) {
    auto* user = new CSSHUser;
    user->SetId(nextConnectionId_++);
    user->SetServer(this);  // the creator's reference becomes the collection's

    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        getnameinfo(reinterpret_cast<const sockaddr*>(&peer), len, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST);
        user->SetRemotePort(ntohs(sin6->sin6_port));
    } else {
        auto* sin = reinterpret_cast<const sockaddr_in*>(&peer);
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        user->SetRemotePort(ntohs(sin->sin_port));
    }
    user->SetRemoteAddress(text);

    user->SetState(kStateConnecting);
    int allow = 1;
    if (events_ && events_->OnConnecting) events_->OnConnecting(*this, *user, allow);
    if (allow == 0) {
        ::close(fd);
        user->DestroyNow();
        return;
    }

    user->GetSocket()->AttachHandle(fd);
    user->GetSocket()->SelectEvents(FD_READ | FD_WRITE | FD_CLOSE);
    connections_->Add(user);

    if (protocol_ == kProtocolSSH2) {
        // The identification line is stored on the user and also sent at once.
        std::string line = "SSH-2.0-" + versionText_ + "\r\n";
        user->SetServerIdentification(line);
        user->GetSocket()->SendText(line);
    }
}

void CqenSSHDCom::Trace(const char* fmt, ...) {
    if (traceFile_.empty()) return;
    va_list args;
    va_start(args, fmt);
    TraceV(fmt, args);
    va_end(args);
}

// Each call opens the trace file for appending, creating it owner-only (0600) if needed, then
// writes and closes it. Failures are ignored.
void CqenSSHDCom::TraceV(const char* fmt, va_list args) {
    if (traceFile_.empty()) return;
    char text[1025];
    int n = std::vsnprintf(text, sizeof text, fmt, args);
    if (n < 0) return;
    // vsnprintf returns the untruncated length, so the write is capped at the 1024 bytes that fit.
    size_t len = std::min<size_t>(static_cast<size_t>(n), 1024);
    int fd = ::open(traceFile_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t w = ::write(fd, text, len);
    (void)w;
    ::close(fd);
}

}  // namespace qv
