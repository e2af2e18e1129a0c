// Running a started process to its end from a test: feeding its input,
// collecting its output and exit code, all bounded by a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ProcessStart.h"

namespace qv::test {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kDeadline{20};

// Polls `done` until it is true or the deadline passes; returns its last answer.
inline bool PollUntil(const std::function<bool()>& done, std::chrono::seconds limit = kDeadline) {
    auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads `fd` until its end or the deadline.
inline std::string ReadToEnd(int fd) {
    std::string text;
    auto end = Clock::now() + kDeadline;
    pollfd p{fd, POLLIN, 0};
    while (Clock::now() < end) {
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        return text;
    }
    ADD_FAILURE() << "no end of output before the deadline";
    return text;
}

struct Outcome {
    bool started = false;
    std::string error;
    std::string out, err;
    bool ended = false;
    int exitCode = -999;
};

// Starts `info` with pipes for the standard descriptors (stdout and stderr
// one pipe when `sharedOutput`), writes `input` and closes stdin, reads
// both outputs to their end and waits for the exit code.
inline Outcome RunToEnd(ProcessStartInfo info, const std::string& input = "",
                        bool sharedOutput = false) {
    Outcome result;
    Pipe in, out, err;
    std::string error;
    if (!MakePipe(&in, false, false, &error) || !MakePipe(&out, true, false, &error) ||
        !MakePipe(&err, true, false, &error)) {
        ADD_FAILURE() << error;
        return result;
    }
    info.stdinFd = in.readEnd.Get();
    info.stdoutFd = out.writeEnd.Get();
    info.stderrFd = sharedOutput ? out.writeEnd.Get() : err.writeEnd.Get();
    auto child = StartProcess(info, &result.error);
    in.readEnd.Reset();
    out.writeEnd.Reset();
    err.writeEnd.Reset();
    if (!child) return result;
    result.started = true;
    if (!input.empty() &&
        write(in.writeEnd.Get(), input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        ADD_FAILURE() << "writing the child's input failed";
    in.writeEnd.Reset();

    pollfd fds[2] = {{out.readEnd.Get(), POLLIN, 0}, {err.readEnd.Get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    auto end = Clock::now() + kDeadline;
    while (open > 0 && Clock::now() < end) {
        if (poll(fds, 2, 100) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    EXPECT_EQ(open, 0) << "the child's output did not end";
    result.ended = PollUntil([&] { return child->Exited(&result.exitCode); });
    return result;
}

// Pids whose parent is this process, from /proc.
inline std::set<pid_t> ChildrenOfThisProcess() {
    std::set<pid_t> children;
    DIR* dir = opendir("/proc");
    if (!dir) return children;
    while (dirent* e = readdir(dir)) {
        char* endp = nullptr;
        long pid = std::strtol(e->d_name, &endp, 10);
        if (pid <= 0 || *endp != '\0') continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state;
        long ppid;
        if (rest >> state >> ppid && ppid == getpid()) children.insert(static_cast<pid_t>(pid));
    }
    closedir(dir);
    return children;
}

// True once `pid` is no child of ours in any state, zombies included: the
// reaper (or whoever) has collected it.
inline bool Reaped(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
           errno == ECHILD;
}

}  // namespace qv::test
