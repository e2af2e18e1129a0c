#include "cmdterm/ConsoleHost.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "cmdterm/KeyMessageDecoder.h"
#include "cmdterm/LinkMessages.h"
#include "cmdterm/VirtualScreen.h"
#include "wire/PacketBuffer.h"

extern char** environ;

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kExitFailure = 255;
constexpr auto kTick = 100ms;
// A full comparison at least every kRefreshTicks ticks.
constexpr int kRefreshTicks = 10;
// Screen updates wait while this much is still unsent: the screen itself
// holds the changes, so nothing is lost, and a server that stops reading
// does not make us buffer without end.
constexpr uint32_t kSendQueueLimit = 256 * 1024;
// Keys for the shell beyond this stop the reading of the link until the
// shell takes them.
constexpr size_t kPtyQueueLimit = 64 * 1024;
constexpr size_t kReadChunk = 65535;
// After the shell's end: how long its last output may take to arrive
// (descendants may keep the terminal open), and to hand the final screen on.
constexpr auto kDrainTime = 1000ms;
constexpr auto kFlushTime = 5000ms;
// Between SIGHUP and SIGKILL for the shell's process group. Shorter than the
// grace the server gives us when it ends our own process group, so that the
// shell is gone before we are.
constexpr auto kHangupGrace = 1000ms;

constexpr const char* kTerminalType = "TERM=xterm";

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kExitFailure;
}

int MillisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool SendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int ConnectLink(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

class ConsoleHost {
  public:
    explicit ConsoleHost(int link) : link_(link) {}
    int Run(const ConsoleHostOptions& options);

  private:
    bool StartShell(const ConsoleHostOptions& options);
    void Report(std::string_view text, int errorNumber);
    void PollOnce(int timeoutMs);
    void ReadLink();
    void FlushLink();
    void ReadPty();
    void WritePty();
    void Tick();
    // A final update is made whatever is still queued.
    void Update(bool final = false);
    void CheckShell();
    void HangUp();
    void LinkGone();

    Fd link_;
    bool linkOpen_ = true;
    Fd master_;
    bool masterOpen_ = false;
    pid_t shell_ = -1;
    Fd pidfd_;
    Fd timer_;
    Fd signals_;
    bool stop_ = false;
    bool shellEnded_ = false;
    int exitCode_ = 0;

    PacketBuffer sendQueue_;
    std::string ptyQueue_;
    std::vector<uint8_t> readBuffer_ = std::vector<uint8_t>(kReadChunk);
    KeyMessageDecoder decoder_;
    std::unique_ptr<VirtualScreen> screen_;
    ConsoleScreen lastSent_;
    int countdown_ = kRefreshTicks;
    int cursorColumn_ = -1, cursorRow_ = -1;
};

int ConsoleHost::Run(const ConsoleHostOptions& options) {
    // SIGHUP and SIGTERM (how the server ends our process group) end the
    // session like a dropped link: the shell is in a session of its own and
    // would not see them. The child unblocks them again before exec.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGHUP);
    sigaddset(&stopSignals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stopSignals, nullptr) == 0)
        signals_.Reset(signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC));
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer >= 0) {
        timer_.Reset(timer);
        itimerspec period{};
        period.it_interval.tv_nsec = period.it_value.tv_nsec =
            std::chrono::duration_cast<std::chrono::nanoseconds>(kTick).count();
        timerfd_settime(timer, 0, &period, nullptr);
    }
    if (!StartShell(options)) {
        // The server passes the report to the client and then drops the link.
        screen_.reset();
        while (linkOpen_ && !stop_) PollOnce(-1);
        return kExitFailure;
    }

    while (!stop_ && !shellEnded_) PollOnce(-1);
    if (stop_) {
        HangUp();
        return 0;
    }

    // The shell has ended: take in what it printed last, then send the final
    // screen before closing the link, which tells the server we are done.
    const auto drainDeadline = Clock::now() + kDrainTime;
    while (masterOpen_ && linkOpen_ && !stop_ && Clock::now() < drainDeadline)
        PollOnce(MillisecondsUntil(drainDeadline));
    if (linkOpen_) Update(/*final=*/true);
    const auto flushDeadline = Clock::now() + kFlushTime;
    while (linkOpen_ && !sendQueue_.Empty() && Clock::now() < flushDeadline)
        PollOnce(MillisecondsUntil(flushDeadline));
    return exitCode_;
}

bool ConsoleHost::StartShell(const ConsoleHostOptions& options) {
    screen_ = std::make_unique<VirtualScreen>();
    if (!screen_->Valid()) {
        Report("Could not attach console", 0);
        return false;
    }
    winsize size{};
    size.ws_row = consolelink::kRows;
    size.ws_col = consolelink::kColumns;
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        Report("Could not attach console", errno);
        return false;
    }
    master_.Reset(master);
    Fd slaveFd(slave);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    // Everything the child needs is built before the fork.
    const std::string secretEntry = std::string(consolelink::kSecretVariable) + "=";
    std::vector<std::string> environment;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry = *e;
        if (entry.starts_with("TERM=") || entry.starts_with(secretEntry)) continue;
        environment.emplace_back(entry);
    }
    environment.emplace_back(kTerminalType);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string shellPath = options.shellPath;
    std::string dashC = "-c";
    std::string command = options.shellCommand;
    std::string argv0 = shellPath.substr(shellPath.rfind('/') + 1);
    char* argv[] = {argv0.data(), dashC.data(), command.data(), nullptr};

    // The child reports a failed exec through this pipe; a successful exec
    // closes it.
    int execError[2];
    if (pipe2(execError, O_CLOEXEC) != 0) {
        Report("Failed to execute child process", errno);
        return false;
    }
    Fd errorRead(execError[0]), errorWrite(execError[1]);
    pid_t pid = fork();
    if (pid < 0) {
        Report("Failed to execute child process", errno);
        return false;
    }
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        // Whatever we inherited beyond 0-2 stays with us.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber)
            sigaction(signalNumber, &defaultAction, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(shellPath.c_str(), argv, envp.data());
        int error = errno;
        ssize_t ignored = write(execError[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    shell_ = pid;
    slaveFd.Reset();
    errorWrite.Reset();
    int error = 0;
    ssize_t n;
    do {
        n = read(errorRead.Get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof error)) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        shell_ = -1;
        master_.Reset();
        Report("Failed to execute child process", error);
        return false;
    }
    masterOpen_ = true;
#ifdef SYS_pidfd_open
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        pidfd_.Reset(pidfd);
    }
#endif
    return true;
}

void ConsoleHost::Report(std::string_view text, int errorNumber) {
    AppendErrorReport(text, errorNumber, sendQueue_);
    FlushLink();
}

void ConsoleHost::PollOnce(int timeoutMs) {
    enum { kLink, kMaster, kTimer, kShell, kSignal, kCount };
    pollfd fds[kCount] = {};
    fds[kLink].fd = linkOpen_ ? link_.Get() : -1;
    fds[kLink].events = static_cast<short>((ptyQueue_.size() < kPtyQueueLimit ? POLLIN : 0) |
                                           (sendQueue_.Empty() ? 0 : POLLOUT));
    fds[kMaster].fd = masterOpen_ ? master_.Get() : -1;
    fds[kMaster].events = static_cast<short>(POLLIN | (ptyQueue_.empty() ? 0 : POLLOUT));
    fds[kTimer].fd = timer_.Get();
    fds[kTimer].events = POLLIN;
    fds[kShell].fd = shellEnded_ ? -1 : pidfd_.Get();
    fds[kShell].events = POLLIN;
    fds[kSignal].fd = signals_.Get();
    fds[kSignal].events = POLLIN;
    // Without a timer or a pidfd the loop still wakes for the tick.
    if (timer_.Get() < 0 || pidfd_.Get() < 0) {
        int tick = static_cast<int>(kTick.count());
        if (timeoutMs < 0 || timeoutMs > tick) timeoutMs = tick;
    }
    int ready = poll(fds, kCount, timeoutMs);
    if (ready < 0) return;
    if (fds[kSignal].revents & POLLIN) {
        signalfd_siginfo info;
        ssize_t ignored = read(signals_.Get(), &info, sizeof info);
        (void)ignored;
        stop_ = true;
    }
    if (fds[kLink].revents & (POLLIN | POLLHUP | POLLERR)) ReadLink();
    if (linkOpen_ && (fds[kLink].revents & POLLOUT)) FlushLink();
    if (fds[kMaster].revents & (POLLIN | POLLHUP | POLLERR)) ReadPty();
    if (masterOpen_ && (fds[kMaster].revents & POLLOUT)) WritePty();
    if (fds[kTimer].revents & POLLIN) {
        uint64_t expirations;
        ssize_t ignored = read(timer_.Get(), &expirations, sizeof expirations);
        (void)ignored;
        Tick();
    } else if (timer_.Get() < 0 && ready == 0) {
        Tick();
    }
    CheckShell();
}

void ConsoleHost::LinkGone() {
    linkOpen_ = false;
    stop_ = true;
    sendQueue_.Clear();
}

void ConsoleHost::ReadLink() {
    ssize_t n = recv(link_.Get(), readBuffer_.data(), readBuffer_.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        LinkGone();
        return;
    }
    std::vector<KeyEvent> keys;
    decoder_.Feed(readBuffer_.data(), static_cast<size_t>(n), keys);
    for (const KeyEvent& key : keys) {
        if (key.kind == KeyEvent::Kind::Stop) {
            stop_ = true;
            return;
        }
        if (screen_ && masterOpen_) screen_->Key(key);
    }
    if (screen_) ptyQueue_ += screen_->TakeInput();
    WritePty();
}

void ConsoleHost::FlushLink() {
    while (linkOpen_ && !sendQueue_.Empty()) {
        ssize_t n =
            send(link_.Get(), sendQueue_.Data(), sendQueue_.Length(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            LinkGone();
            return;
        }
        sendQueue_.Consume(static_cast<uint32_t>(n));
    }
}

void ConsoleHost::ReadPty() {
    ssize_t n = read(master_.Get(), readBuffer_.data(), readBuffer_.size());
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        // EIO: nobody has the terminal open any more.
        masterOpen_ = false;
        ptyQueue_.clear();
        return;
    }
    screen_->Write(reinterpret_cast<const char*>(readBuffer_.data()), static_cast<size_t>(n));
    if (screen_->TakeChanged()) countdown_ = 1;
    ptyQueue_ += screen_->TakeInput();
    WritePty();
}

void ConsoleHost::WritePty() {
    while (masterOpen_ && !ptyQueue_.empty()) {
        ssize_t n = write(master_.Get(), ptyQueue_.data(), ptyQueue_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            ptyQueue_.clear();
            return;
        }
        ptyQueue_.erase(0, static_cast<size_t>(n));
    }
}

void ConsoleHost::Tick() {
    if (countdown_-- == 1) {
        countdown_ = kRefreshTicks;
        Update();
    }
}

// Sends the rows that changed since the last update and then the cursor:
// the server moves its cursor while it redraws rows, so after any row it
// needs the position again, and a cursor that moved alone is sent too.
void ConsoleHost::Update(bool final) {
    if (!screen_ || !linkOpen_) return;
    if (!final && sendQueue_.Length() > kSendQueueLimit) {
        countdown_ = 1;
        return;
    }
    ConsoleScreen current;
    screen_->Read(current);
    int rows = AppendChangedRows(current, lastSent_, sendQueue_);
    if (screen_->CursorVisible()) {
        int column = screen_->CursorColumn(), row = screen_->CursorRow();
        if (rows > 0 || column != cursorColumn_ || row != cursorRow_) {
            AppendCursor(column, row, sendQueue_);
            cursorColumn_ = column;
            cursorRow_ = row;
        }
    } else {
        cursorColumn_ = cursorRow_ = -1;
    }
    FlushLink();
}

void ConsoleHost::CheckShell() {
    if (shell_ < 0 || shellEnded_) return;
    int status;
    pid_t pid = waitpid(shell_, &status, WNOHANG);
    if (pid == shell_) {
        shellEnded_ = true;
        exitCode_ = ExitCodeOf(status);
    } else if (pid < 0 && errno == ECHILD) {
        shellEnded_ = true;
        exitCode_ = kExitFailure;
    }
}

// The shell's process id is its process group id (it leads its session). It
// stays unreaped until here, so the id cannot be reused by another group.
void ConsoleHost::HangUp() {
    if (shell_ < 0 || shellEnded_) return;
    kill(-shell_, SIGHUP);
    kill(-shell_, SIGCONT);
    const auto deadline = Clock::now() + kHangupGrace;
    while (!shellEnded_ && Clock::now() < deadline) {
        if (pidfd_.Get() >= 0) {
            pollfd fd{pidfd_.Get(), POLLIN, 0};
            poll(&fd, 1, MillisecondsUntil(deadline));
        } else {
            timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        CheckShell();
    }
    if (shellEnded_) return;
    kill(-shell_, SIGKILL);
    int status;
    while (waitpid(shell_, &status, 0) < 0 && errno == EINTR) {
    }
    shellEnded_ = true;
}

}  // namespace

int RunConsoleHost(const ConsoleHostOptions& options) {
    int link = ConnectLink(options.port);
    if (link < 0) return kExitFailure;
    ConsoleHost host(link);
    if (!SendAll(link, options.secret.data(), options.secret.size())) return kExitFailure;
    if (options.shellCommand.empty()) return kExitFailure;
    fcntl(link, F_SETFL, fcntl(link, F_GETFL) | O_NONBLOCK);
    return host.Run(options);
}

}  // namespace qv
