#include "platform/ProcessStart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace qv {

namespace {

std::string ErrnoText(int err) {
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
}

bool HoldsNul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

// What a child that fails before execve writes to the parent. The child's
// exit status is kFailedExitBase + step, so that even a log of bare exit
// statuses tells the steps apart; execve's failure is 127 as in a shell.
enum class Step : int { Descriptors = 1, Session, Terminal, Groups, Gid, Uid, Exec };
constexpr int kFailedExitBase = 120;

struct ChildReport {
    int step;
    int err;
};

const char* StepName(Step step) {
    switch (step) {
        case Step::Descriptors:
            return "standard descriptors";
        case Step::Session:
            return "setsid";
        case Step::Terminal:
            return "controlling terminal";
        case Step::Groups:
            return "setgroups";
        case Step::Gid:
            return "setgid";
        case Step::Uid:
            return "setuid";
        case Step::Exec:
            break;
    }
    return "execve";
}

// Everything the child needs, made before the fork: the child may not
// allocate, because another thread may have held the allocator's lock at
// the moment of the fork.
struct ChildPlan {
    std::vector<const char*> paths;  // tried in order
    std::vector<char*> argv, envp;
    const char* directory = nullptr;
    bool changeIdentity = false;
    uid_t uid = 0;
    gid_t gid = 0;
    const gid_t* groups = nullptr;
    size_t groupCount = 0;
    int fds[3] = {-1, -1, -1};
    bool controllingTerminal = false;
    int reportFd = -1;
    int maxFd = 0;
};

[[noreturn]] void ChildFail(const ChildPlan& plan, Step step, int err) {
    ChildReport report{static_cast<int>(step), err};
    // A short write to a pipe is atomic; if it fails the parent still sees
    // the pipe close without execve and reports an unknown failure.
    ssize_t ignored = write(plan.reportFd, &report, sizeof report);
    (void)ignored;
    _exit(kFailedExitBase + static_cast<int>(step));
}

void CloseFrom(unsigned first, unsigned last, int maxFd) {
    if (first > last) return;
    if (close_range(first, last, 0) == 0) return;
    unsigned end = std::min(last, static_cast<unsigned>(maxFd));
    for (unsigned fd = first; fd <= end; ++fd) close(static_cast<int>(fd));
}

// Runs in the child between fork and execve: async-signal-safe calls only.
[[noreturn]] void RunChild(ChildPlan& plan) {
    // All signals are still blocked (the parent blocked them around the fork),
    // so none of the server's handlers can run here before the reset.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

    if (setsid() < 0) ChildFail(plan, Step::Session, errno);

    if (plan.reportFd < 3) {
        int moved = fcntl(plan.reportFd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) ChildFail(plan, Step::Descriptors, errno);  // still open where it is
        plan.reportFd = moved;
    }
    // Lift each source above 2 first, so that a source that is itself 0, 1
    // or 2 is not overwritten before it is copied to its place.
    int lifted[3];
    for (int i = 0; i < 3; ++i) {
        int src = plan.fds[i];
        bool opened = false;
        if (src < 0) {
            src = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (src < 0) ChildFail(plan, Step::Descriptors, errno);
            opened = true;
        }
        lifted[i] = fcntl(src, F_DUPFD_CLOEXEC, 3);
        if (lifted[i] < 0) ChildFail(plan, Step::Descriptors, errno);
        if (opened) close(src);
    }
    for (int i = 0; i < 3; ++i) {
        if (dup2(lifted[i], i) < 0) ChildFail(plan, Step::Descriptors, errno);
    }
    if (plan.controllingTerminal && ioctl(0, TIOCSCTTY, 0) < 0)
        ChildFail(plan, Step::Terminal, errno);
    unsigned report = static_cast<unsigned>(plan.reportFd);
    CloseFrom(3, report - 1, plan.maxFd);
    CloseFrom(report + 1, UINT_MAX, plan.maxFd);

    // Raw system calls: in the single-threaded child they are what glibc's
    // wrappers would do, without glibc's all-threads machinery.
    if (plan.changeIdentity) {
        if (syscall(SYS_setgroups, plan.groupCount, plan.groups) != 0)
            ChildFail(plan, Step::Groups, errno);
        if (syscall(SYS_setgid, plan.gid) != 0) ChildFail(plan, Step::Gid, errno);
        if (syscall(SYS_setuid, plan.uid) != 0) ChildFail(plan, Step::Uid, errno);
    }
    // A home that cannot be entered is no reason to refuse the session.
    if (plan.directory && chdir(plan.directory) != 0) {
        int ignored = chdir("/");
        (void)ignored;
    }

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // As execvp: a missing candidate passes to the next; a denied one is
    // remembered, so that "Permission denied" wins over "No such file".
    int err = ENOENT;
    for (const char* path : plan.paths) {
        execve(path, plan.argv.data(), plan.envp.data());
        if (errno == EACCES) {
            err = EACCES;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            err = errno;
            break;
        }
    }
    ChildFail(plan, Step::Exec, err);
}

bool ReadFully(int fd, void* data, size_t size, size_t* got) {
    auto* p = static_cast<char*>(data);
    *got = 0;
    while (*got < size) {
        ssize_t n = read(fd, p + *got, size - *got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return true;
}

int ExitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// The paths to try for `program`: itself when it holds a "/", otherwise each
// directory of the environment's PATH (or the usual system directories) with
// the name appended. Empty PATH entries are skipped rather than meaning the
// current directory: nothing is run from wherever the process happens to be.
std::vector<std::string> Candidates(const std::string& program,
                                    const std::vector<std::string>& environment) {
    if (program.find('/') != std::string::npos) return {program};
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string& e : environment) {
        if (e.rfind("PATH=", 0) == 0) {
            path = e.substr(5);
            break;
        }
    }
    std::vector<std::string> result;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) result.push_back(path.substr(start, end - start) + "/" + program);
        start = end + 1;
    }
    return result;
}

}  // namespace

void UniqueFd::Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
}

bool MakePipe(Pipe* out, bool nonBlockingRead, bool nonBlockingWrite, std::string* error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = "pipe: " + ErrnoText(errno);
        return false;
    }
    Pipe made{UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (auto [fd, wanted] :
         {std::pair{fds[0], nonBlockingRead}, std::pair{fds[1], nonBlockingWrite}}) {
        if (!wanted) continue;
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            if (error) *error = "fcntl: " + ErrnoText(errno);
            return false;
        }
    }
    *out = std::move(made);
    return true;
}

// ---------------------------------------------------------------------------
// Exit, termination and reaping

struct ChildProcess::State {
    explicit State(pid_t p) : pid(p) {}

    // With `mutex` held. Reaps the child when it has ended; false while it
    // runs.
    bool ReapLocked() {
        if (reaped) return true;
        int status = 0;
        pid_t r;
        do r = waitpid(pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        reaped = true;
        if (!exitSeen) {
            exitSeen = true;
            exitCode = r == pid ? ExitCodeOf(status) : -1;
        }
        return true;
    }

    // With `mutex` held. Notes the child's end without reaping it.
    bool PeekLocked() {
        if (exitSeen) return true;
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return ReapLocked();  // ECHILD: reaped by someone else
        if (info.si_pid != pid) return false;
        exitSeen = true;
        exitCode = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        return true;
    }

    const pid_t pid;
    std::mutex mutex;
    bool reaped = false, exitSeen = false, terminating = false;
    int exitCode = -1;
};

namespace {

// One thread for the whole process that sends the late SIGKILL and reaps
// terminated children, so that no caller waits out a grace period.
class Reaper {
  public:
    static Reaper& Instance() {
        static Reaper reaper;
        return reaper;
    }

    void Add(std::shared_ptr<ChildProcess::State> state, std::chrono::milliseconds grace) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            // Only while the program exits: no thread left to wait for.
            KillAndReap(*state);
            return;
        }
        pending_.push_back({std::move(state), Clock::now() + grace, false});
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        wake_.notify_one();
    }

    ~Reaper() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        std::shared_ptr<ChildProcess::State> state;
        Clock::time_point deadline;
        bool killed;
    };

    static void KillAndReap(ChildProcess::State& state) {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.reaped) return;
        kill(-state.pid, SIGKILL);
        // SIGKILL cannot be caught; the wait is only for the kernel.
        int status = 0;
        pid_t r;
        do r = waitpid(state.pid, &status, 0);
        while (r < 0 && errno == EINTR);
        state.reaped = true;
        if (!state.exitSeen) {
            state.exitSeen = true;
            state.exitCode = r == state.pid ? ExitCodeOf(status) : -1;
        }
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!pending_.empty() || !stopping_) {
            auto now = Clock::now();
            for (Entry& e : pending_) {
                if (stopping_ || (!e.killed && e.deadline <= now)) {
                    std::lock_guard<std::mutex> stateLock(e.state->mutex);
                    // The unreaped leader keeps the group id ours until here.
                    if (!e.state->reaped) kill(-e.state->pid, SIGKILL);
                    e.killed = true;
                }
            }
            std::erase_if(pending_, [](Entry& e) {
                if (!e.killed) return false;
                std::lock_guard<std::mutex> stateLock(e.state->mutex);
                return e.state->ReapLocked();
            });
            if (pending_.empty()) {
                if (stopping_) break;
                wake_.wait(lock);
                continue;
            }
            auto next = Clock::now() + std::chrono::milliseconds(10);
            bool anyKilled = false;
            auto earliest = Clock::time_point::max();
            for (const Entry& e : pending_) {
                if (e.killed)
                    anyKilled = true;
                else
                    earliest = std::min(earliest, e.deadline);
            }
            // A killed child is usually gone within microseconds; poll for it
            // briefly instead of blocking in waitpid on one child while
            // another's deadline passes.
            wake_.wait_until(lock, anyKilled ? std::min(next, earliest) : earliest);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Entry> pending_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

ChildProcess::ChildProcess(pid_t pid) : state_(std::make_shared<State>(pid)) {}

ChildProcess::~ChildProcess() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->reaped || state_->terminating) return;
        if (state_->PeekLocked()) {
            state_->ReapLocked();
            return;
        }
    }
    Terminate();
}

pid_t ChildProcess::Pid() const {
    return state_->pid;
}

bool ChildProcess::Exited(int* exitCode) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Once termination started the reaper reaps, after its SIGKILL.
    bool ended = state_->terminating ? state_->PeekLocked() : state_->ReapLocked();
    if (ended && exitCode) *exitCode = state_->exitCode;
    return ended;
}

bool ChildProcess::Ended(int* exitCode) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    bool ended = state_->PeekLocked();
    if (ended && exitCode) *exitCode = state_->exitCode;
    return ended;
}

void ChildProcess::Terminate(std::chrono::milliseconds grace) {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->reaped || state_->terminating) return;
        state_->terminating = true;
        kill(-state_->pid, SIGHUP);
        kill(-state_->pid, SIGCONT);
    }
    Reaper::Instance().Add(state_, grace);
}

// ---------------------------------------------------------------------------
// Start

std::unique_ptr<ChildProcess> StartProcess(const ProcessStartInfo& info, std::string* error) {
    auto fail = [&](std::string text) -> std::unique_ptr<ChildProcess> {
        if (error) *error = std::move(text);
        return nullptr;
    };
    if (info.program.empty() || HoldsNul(info.program)) return fail("no program to start");
    if (std::any_of(info.args.begin(), info.args.end(), HoldsNul) ||
        std::any_of(info.environment.begin(), info.environment.end(), HoldsNul) ||
        HoldsNul(info.workingDirectory))
        return fail("an argument, environment string or directory holds a NUL byte");
    for (int fd : {info.stdinFd, info.stdoutFd, info.stderrFd}) {
        if (fd >= 0 && fcntl(fd, F_GETFD) < 0)
            return fail("standard descriptors: " + ErrnoText(errno));
    }
    if (info.controllingTerminal && (info.stdinFd < 0 || !isatty(info.stdinFd)))
        return fail("controlling terminal: standard input is not a terminal");

    ChildPlan plan;
    std::vector<std::string> candidates = Candidates(info.program, info.environment);
    for (const std::string& c : candidates) plan.paths.push_back(c.c_str());
    if (info.args.empty()) {
        plan.argv.push_back(const_cast<char*>(info.program.c_str()));
    } else {
        for (const std::string& a : info.args) plan.argv.push_back(const_cast<char*>(a.c_str()));
    }
    plan.argv.push_back(nullptr);
    for (const std::string& e : info.environment) plan.envp.push_back(const_cast<char*>(e.c_str()));
    plan.envp.push_back(nullptr);
    if (!info.workingDirectory.empty()) plan.directory = info.workingDirectory.c_str();
    if (info.identity) {
        plan.changeIdentity = true;
        plan.uid = info.identity->uid;
        plan.gid = info.identity->gid;
        plan.groups = info.identity->groups.data();
        plan.groupCount = info.identity->groups.size();
    }
    plan.fds[0] = info.stdinFd;
    plan.fds[1] = info.stdoutFd;
    plan.fds[2] = info.stderrFd;
    plan.controllingTerminal = info.controllingTerminal;
    long openMax = sysconf(_SC_OPEN_MAX);
    plan.maxFd = openMax > 0 && openMax < (1 << 20) ? static_cast<int>(openMax) : (1 << 20);

    Pipe report;
    std::string pipeError;
    if (!MakePipe(&report, false, false, &pipeError)) return fail(pipeError);
    plan.reportFd = report.writeEnd.Get();

    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = fork();
    if (pid == 0) RunChild(plan);
    int forkErr = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return fail("fork: " + ErrnoText(forkErr));

    report.writeEnd.Reset();
    ChildReport childReport{};
    size_t got = 0;
    bool readOk = ReadFully(report.readEnd.Get(), &childReport, sizeof childReport, &got);
    if (readOk && got == 0) return std::unique_ptr<ChildProcess>(new ChildProcess(pid));

    // The child did not reach its program and is ending (or has ended) by
    // itself: collect it here so that nothing is left behind.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!readOk || got != sizeof childReport) return fail("the process failed to start");
    auto step = static_cast<Step>(childReport.step);
    std::string text = ErrnoText(childReport.err);
    if (step == Step::Exec) return fail(text);
    return fail(std::string(StepName(step)) + ": " + text);
}

}  // namespace qv
