// Starting a user's shell or command for a session, in a session and process
// group of its own and optionally under the user's identity; noticing its end
// and ending its process group. Also the descriptors and pipes handed to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileIdentity.h"

namespace qv {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd readEnd, writeEnd;
};

// A pipe whose two ends are close-on-exec, so that no other process started
// meanwhile inherits them: the child gets its end as 0, 1 or 2 through
// StartProcess. The ends the server keeps are made non-blocking when asked.
// False with a text in `error` when the system refuses.
bool MakePipe(Pipe* out, bool nonBlockingRead, bool nonBlockingWrite, std::string* error);

struct ProcessStartInfo {
    // The program, for example the account's shell: a path (relative ones
    // from the working directory), or a bare name looked up in the PATH of
    // `environment` (none there: /usr/local/bin, /usr/bin, /bin).
    std::string program;
    // The argument vector, argv[0] included: {shell, "-c", command} for a
    // command, {shell} for an interactive shell. Empty means {program}.
    std::vector<std::string> args;
    // "NAME=value" strings: the child's whole environment, nothing inherited.
    std::vector<std::string> environment;
    // Entered after the identity change (so as the user); when it cannot be
    // entered the child starts in "/". Empty keeps the server's directory.
    std::string workingDirectory;
    // The user the process runs as (supplementary groups, gid, uid, in that
    // order). Null runs it as the server's own account, unchanged. Switching
    // needs root.
    const UserIdentity* identity = nullptr;
    // The child's standard input, output and error. Any of them may be the
    // same descriptor; -1 gives the child /dev/null. The caller keeps its
    // descriptors and closes its copies of the child's ends after the start.
    int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
    // stdinFd is a terminal (a pty slave) that becomes the child's
    // controlling terminal.
    bool controllingTerminal = false;
};

constexpr std::chrono::milliseconds kTerminateGrace{2000};

// A started process. It leads a new session and process group whose id is its
// pid. The object owns the reaping of the child: every child is reaped
// exactly once, by Exited() or, after Terminate() or the destructor, by a
// background reaper thread. Its members may be called from any thread.
class ChildProcess {
  public:
    // When the process still runs, ends its group as Terminate() does;
    // returns at once. A process that has already ended is reaped here, and
    // what it left running in its group is left alone.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Also the process group id and the session id.
    pid_t Pid() const;

    // Non-blocking: false while the process runs; once it has ended true,
    // with `exitCode` set to its exit status, or 128 + the signal that ended
    // it (-1 when someone else reaped it and the status is lost). Keeps
    // answering true with the same code afterwards.
    bool Exited(int* exitCode);

    // Sends SIGHUP (and SIGCONT, so that stopped members see it) to the
    // process group and returns at once; after `grace` the reaper sends
    // SIGKILL to whatever of the group is left and reaps the process. The
    // process stays unreaped until then, so that its id cannot be handed to
    // another process group meanwhile. Exited() keeps working and turns true
    // as soon as the process itself has ended. Only the first call counts;
    // a process already reaped is not signalled.
    void Terminate(std::chrono::milliseconds grace = kTerminateGrace);

    // Like Exited(), but an ended process stays unreaped (a zombie), so that
    // its process group id stays reserved: a later Terminate() still reaches
    // what the process left running in its group.
    bool Ended(int* exitCode);

    struct State;

  private:
    friend std::unique_ptr<ChildProcess> StartProcess(const ProcessStartInfo&, std::string*);
    explicit ChildProcess(pid_t pid);
    std::shared_ptr<State> state_;
};

// fork + (setgroups, setgid, setuid) + execve with everything prepared before
// the fork, so that the child only makes async-signal-safe calls (the server
// has many threads). The child leads a new session, has only descriptors 0, 1
// and 2 open, default signal dispositions and an empty signal mask.
// A failure of the identity change or of execve is learnt before this
// returns: null, the child already reaped, and `error` holds the reason
// ("No such file or directory" for a missing program; "setuid: ..." and so on
// for the identity steps).
std::unique_ptr<ChildProcess> StartProcess(const ProcessStartInfo& info, std::string* error);

}  // namespace qv
