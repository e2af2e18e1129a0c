/*
 * Tests for StartProcess, MakePipe and the child handle they return. Shell builds a /bin/sh -c
 * request, and RunToEnd from the shared test utilities starts it with the given input and collects
 * output, exit code and error text. Table-driven tests check what the child receives: arguments,
 * environment, PATH lookup, directory, descriptors, signal state and session. They also check the
 * exact error for each failed start and that no child is left behind. Further tests cover the
 * controlling terminal, running under a user's or a logon token's identity, ending the whole
 * process group, Ended versus Exited, destruction, and pipe flags.
 */
#include "platform/ProcessStart.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/LogonToken.h"
#include "tests/unit/platform/ProcessTestUtil.h"
#include "tests/unit/platform/TestUser.h"

namespace qv {
namespace {

using test::Outcome;
using test::RunToEnd;

// Wraps a script as /bin/sh -c with args[0] "sh"; by default the environment holds only a PATH, so
// commands in the script resolve.
ProcessStartInfo Shell(const std::string& script,
                       std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
    ProcessStartInfo info;
    info.program = "/bin/sh";
    info.args = {"sh", "-c", script};
    info.environment = std::move(env);
    return info;
}

// The test process's directory, which a child given no working directory is expected to report.
std::string ServerDirectory() {
    return std::filesystem::current_path().string();
}

// One start case. info builds the request when the case runs, sharedOutput sends stderr into the
// stdout pipe, and out, err and exitCode are the expected results.
struct StartCase {
    const char* name;
    std::function<ProcessStartInfo()> info;
    std::string input;
    bool sharedOutput;
    std::string out, err;
    int exitCode;
};

TEST(ProcessStart, RunsTheProgramWithItsArgumentsEnvironmentAndDirectory) {
    test::TempDir dir;
    // A non-executable "env" early in PATH is passed over.
    std::ofstream(dir.File("env")) << "#!/bin/sh\necho wrong\n";
    chmod(dir.File("env").c_str(), 0644);
    // Builds a case that starts the bare name "env" with PATH as its only variable, so the lookup
    // uses the child's PATH and env prints it back.
    auto envByName = [](std::string path) {
        return [path] {
            ProcessStartInfo info;
            info.program = "env";
            info.environment = {path};
            return info;
        };
    };
    // A death by signal is expected as 128 + signal number, as a shell reports it. A bare name is
    // still found past an empty PATH entry. A missing working directory leaves the child in "/".
    const StartCase cases[] = {
        {"stdout and stderr apart", [] { return Shell("echo out; echo err >&2"); }, "", false,
         "out\n", "err\n", 0},
        {"stdout and stderr one pipe", [] { return Shell("echo one; echo two >&2; echo three"); },
         "", true, "one\ntwo\nthree\n", "", 0},
        {"exit status", [] { return Shell("exit 3"); }, "", false, "", "", 3},
        {"ended by a signal", [] { return Shell("kill -TERM $$"); }, "", false, "", "",
         128 + SIGTERM},
        {"input reaches stdin", [] { return Shell("read line; echo \"got $line\""); }, "hello\n",
         false, "got hello\n", "", 0},
        {"argument vector exactly",
         [] {
             // printf prints $0 and each argument followed by |, so the empty argument shows as ||
             // and "*" stays unexpanded.
             ProcessStartInfo info = Shell("printf '%s|' \"$0\" \"$@\"");
             info.args.insert(info.args.end(), {"name", "a b", "", "*"});
             return info;
         },
         "", false, "name|a b||*|", "", 0},
        {"environment exactly",
         [] {
             ProcessStartInfo info;
             info.program = "/usr/bin/env";
             info.environment = {"A=1", "B=two words", "PATH=/nowhere", "EMPTY="};
             return info;
         },
         "", false, "A=1\nB=two words\nPATH=/nowhere\nEMPTY=\n", "", 0},
        {"bare name looked up in PATH", envByName("PATH=/nowhere::/usr/bin"), "", false,
         "PATH=/nowhere::/usr/bin\n", "", 0},
        {"bare name passes over a non-executable match",
         envByName("PATH=" + dir.Path() + ":/usr/bin"), "", false,
         "PATH=" + dir.Path() + ":/usr/bin\n", "", 0},
        {"empty environment",
         [] {
             ProcessStartInfo info;
             info.program = "/usr/bin/env";
             return info;
         },
         "", false, "", "", 0},
        {"working directory",
         [&] {
             ProcessStartInfo info = Shell("pwd");
             info.workingDirectory = dir.Path();
             return info;
         },
         "", false, dir.Path() + "\n", "", 0},
        {"missing working directory falls back to /",
         [&] {
             ProcessStartInfo info = Shell("pwd");
             info.workingDirectory = dir.File("missing");
             return info;
         },
         "", false, "/\n", "", 0},
        {"no working directory keeps the server's", [] { return Shell("pwd"); }, "", false,
         ServerDirectory() + "\n", "", 0},
        // 3 is the directory "ls" itself reads.
        {"only descriptors 0, 1 and 2 are open", [] { return Shell("ls /proc/self/fd"); }, "",
         false, "0\n1\n2\n3\n", "", 0},
        {"no signal blocked or ignored",
         [] { return Shell("grep -E '^Sig(Blk|Ign)' /proc/self/status"); }, "", false,
         "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n", "", 0},
        {"leads its own session and process group",
         [] { return Shell("cut -d' ' -f1,5,6 /proc/self/stat; echo $$"); }, "", false, "", "", 0},
    };
    // What the server has open, ignores or blocks must not reach the child.
    UniqueFd inheritable(open("/dev/null", O_RDONLY));
    // Opened without O_CLOEXEC, so it would appear in the child's fd list if StartProcess did not
    // close it.
    ASSERT_TRUE(inheritable);
    // Ignored and blocked signals carry over through fork and execve, so the child's all-zero
    // SigBlk and SigIgn show that StartProcess reset them.
    signal(SIGPIPE, SIG_IGN);
    sigset_t usr1, previousMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &previousMask);
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = RunToEnd(c.info(), c.input, c.sharedOutput);
        ASSERT_TRUE(r.started) << r.error;
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_EQ(r.err, c.err);
        // Fields 1, 5 and 6 of /proc/self/stat are cut's pid, process group and session; cut's pid
        // is new each run, so only the last two are compared with the shell's pid.
        if (std::string(c.name) == "leads its own session and process group") {
            // "cut" runs in the shell's group and session, which both are
            // the shell's pid.
            std::istringstream lines(r.out);
            std::string pid, pgrp, sid, shellPid;
            lines >> pid >> pgrp >> sid >> shellPid;
            EXPECT_EQ(pgrp, shellPid);
            EXPECT_EQ(sid, shellPid);
        } else {
            EXPECT_EQ(r.out, c.out);
        }
    }
    // Restores the mask and SIGPIPE so later tests run with the usual signal state.
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    signal(SIGPIPE, SIG_DFL);
}

TEST(ProcessStart, FailuresAreReportedAndLeaveNoChild) {
    test::TempDir dir;
    std::string notExecutable = dir.File("script");
    std::ofstream(notExecutable) << "#!/bin/sh\necho ran\n";
    chmod(notExecutable.c_str(), 0644);
    // One group more than the kernel allows, so setgroups in the child fails: EINVAL as root,
    // EPERM otherwise.
    UserIdentity tooManyGroups{0, 0, std::vector<gid_t>(NGROUPS_MAX + 1, 0)};

    struct FailCase {
        const char* name;
        std::function<ProcessStartInfo()> info;
        std::string error;
    };
    const FailCase cases[] = {
        {"program does not exist",
         [] {
             ProcessStartInfo info;
             info.program = "/nonexistent/program";
             return info;
         },
         "No such file or directory"},
        {"program is not executable",
         [&] {
             ProcessStartInfo info;
             info.program = notExecutable;
             return info;
         },
         "Permission denied"},
        {"bare name not in PATH",
         [] {
             ProcessStartInfo info;
             info.program = "sh";
             info.environment = {"PATH=/nowhere:/also/nowhere"};
             return info;
         },
         "No such file or directory"},
        {"bare name only where it may not be run",
         [&] {
             ProcessStartInfo info;
             info.program = "script";
             info.environment = {"PATH=/nowhere:" + dir.Path()};
             return info;
         },
         "Permission denied"},
        {"program is a directory",
         [&] {
             // A directory cannot be executed; execve reports EACCES, which shows as Permission
             // denied.
             ProcessStartInfo info;
             info.program = dir.Path();
             return info;
         },
         "Permission denied"},
        {"identity change refused",
         [&] {
             ProcessStartInfo info = Shell("echo ran");
             info.identity = &tooManyGroups;
             return info;
         },
         geteuid() == 0 ? "setgroups: Invalid argument" : "setgroups: Operation not permitted"},
        {"no program", [] { return ProcessStartInfo{}; }, "no program to start"},
        {"NUL byte in an argument", [] { return Shell(std::string("echo a\0b", 8)); },
         "an argument, environment string or directory holds a NUL byte"},
        {"NUL byte in the environment", [] { return Shell("true", {std::string("A=\0", 3)}); },
         "an argument, environment string or directory holds a NUL byte"},
        {"closed descriptor",
         [] {
             ProcessStartInfo info = Shell("true");
             // No descriptor 1000 is open here, so installing it as stdout fails in the child.
             info.stdoutFd = 1000;
             return info;
         },
         "standard descriptors: Bad file descriptor"},
        {"controlling terminal that is no terminal",
         [] {
             ProcessStartInfo info = Shell("true");
             info.controllingTerminal = true;
             return info;
         },
         "controlling terminal: standard input is not a terminal"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Children before the attempt; any new pid afterwards would be a failed child left
        // unreaped.
        std::set<pid_t> before = test::ChildrenOfThisProcess();
        std::string error;
        auto child = StartProcess(c.info(), &error);
        EXPECT_EQ(child, nullptr);
        EXPECT_EQ(error, c.error);
        // The failed child was reaped before StartProcess returned.
        for (pid_t pid : test::ChildrenOfThisProcess()) EXPECT_TRUE(before.count(pid)) << pid;
    }
}

TEST(ProcessStart, ControllingTerminalOnlyWhenAsked) {
    // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    UniqueFd masterFd(master);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    char name[64];
    ASSERT_EQ(ptsname_r(master, name, sizeof name), 0);

    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        // The slave becomes the child's stdin; /dev/tty opens in the child only if the child made
        // it its controlling terminal.
        UniqueFd slave(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(slave);
        Pipe out;
        std::string error;
        ASSERT_TRUE(MakePipe(&out, false, false, &error)) << error;
        // "true", not ":": a failed redirection of a special built-in ends the shell.
        ProcessStartInfo info =
            Shell("if true </dev/tty; then echo yes; else echo no; fi 2>/dev/null");
        info.stdinFd = slave.Get();
        info.stdoutFd = out.writeEnd.Get();
        info.controllingTerminal = asked;
        auto child = StartProcess(info, &error);
        ASSERT_NE(child, nullptr) << error;
        // Dropping the parent's copies of the write end and the slave lets ReadToEnd see end of
        // file once the child closes its own.
        out.writeEnd.Reset();
        slave.Reset();
        EXPECT_EQ(test::ReadToEnd(out.readEnd.Get()), asked ? "yes\n" : "no\n");
        int code = -1;
        // The script ends with echo, so the exit code is 0 whichever branch ran.
        ASSERT_TRUE(test::PollUntil([&] { return child->Exited(&code); }));
        EXPECT_EQ(code, 0);
    }
}

TEST(ProcessStart, RunsUnderTheUsersIdentity) {
    if (geteuid() != 0) GTEST_SKIP() << "switching identity needs root";
    test::TestUser user;
    ASSERT_TRUE(user.Created());
    test::TempDir dir;
    std::string rootOnlyDir = dir.File("rootonly");
    // Owned by root with mode 0700, so only root may enter it.
    ASSERT_EQ(mkdir(rootOnlyDir.c_str(), 0700), 0);
    std::string rootOnlyProgram = dir.File("rootprog");
    std::ofstream(rootOnlyProgram) << "#!/bin/sh\necho ran\n";
    // Owned by root with mode 0700: root may run it, the test user may not.
    chmod(rootOnlyProgram.c_str(), 0700);
    // Lets the user pass through the temporary directory itself.
    chmod(dir.Path().c_str(), 0755);

    // The group list holds the primary gid and one extra group, so id -G must list exactly these
    // two.
    UserIdentity identity{user.Uid(), user.Gid(), {user.Gid(), 4242}};
    std::string uid = std::to_string(user.Uid()), gid = std::to_string(user.Gid());

    // Effective and real ids are printed separately so both are checked against the user.
    ProcessStartInfo info = Shell("id -u; id -g; id -G; id -ru; id -rg; pwd");
    info.identity = &identity;
    info.workingDirectory = rootOnlyDir;  // root may enter it, the user may not
    Outcome r = RunToEnd(info);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    std::istringstream lines(r.out);
    std::string euid, egid, groups, ruid, rgid, pwd;
    std::getline(lines, euid);
    std::getline(lines, egid);
    std::getline(lines, groups);
    std::getline(lines, ruid);
    std::getline(lines, rgid);
    std::getline(lines, pwd);
    EXPECT_EQ(euid, uid);
    EXPECT_EQ(ruid, uid);
    EXPECT_EQ(egid, gid);
    EXPECT_EQ(rgid, gid);
    std::vector<std::string> wantGroups{gid, "4242"};
    std::sort(wantGroups.begin(), wantGroups.end());
    std::istringstream groupWords(groups);
    std::vector<std::string> gotGroups;
    for (std::string g; groupWords >> g;) gotGroups.push_back(g);
    // id -G gives no fixed order, so both lists are sorted before comparing.
    std::sort(gotGroups.begin(), gotGroups.end());
    EXPECT_EQ(gotGroups, wantGroups);
    EXPECT_EQ(pwd, "/") << "the directory was entered before the identity change";

    // execve runs as the user too.
    ProcessStartInfo denied;
    denied.program = rootOnlyProgram;
    denied.identity = &identity;
    std::string error;
    // The user lacks execute permission, so this failure shows that execve ran after the identity
    // change.
    EXPECT_EQ(StartProcess(denied, &error), nullptr);
    EXPECT_EQ(error, "Permission denied");
    denied.identity = nullptr;
    // The same program without an identity runs, so the failure above came from the identity
    // alone.
    Outcome asServer = RunToEnd(denied);
    EXPECT_TRUE(asServer.started) << asServer.error;
    EXPECT_EQ(asServer.out, "ran\n");
}

// AddressSanitizer looks up the real crypt_r once, at start. pam_unix loads
// libcrypt later, unless the program is linked with it, and then calls a null
// pointer through the interceptor.
const bool kCryptLoadedAtStart = dlopen("libcrypt.so.1", RTLD_LAZY | RTLD_NOLOAD) != nullptr;

TEST(ProcessStart, RunsUnderALogonTokensIdentity) {
    if (geteuid() != 0) GTEST_SKIP() << "switching identity needs root";
#if defined(__SANITIZE_ADDRESS__)
    if (!kCryptLoadedAtStart)
        GTEST_SKIP() << "PAM under AddressSanitizer needs the program linked with libcrypt";
#endif
    // Logon goes through this PAM service, so without its file no token can be made.
    if (access("/etc/pam.d/quorvelservice", R_OK) != 0)
        GTEST_SKIP() << "the PAM service file is not installed (scripts/setup)";
    test::TestUser user;
    ASSERT_TRUE(user.Created());
    ASSERT_TRUE(user.SetPassword("Tr0ub4dor&3x"));
    std::string error;
    auto token = LogonToken::Logon(user.Name(), "Tr0ub4dor&3x", "", &error);
    ASSERT_NE(token, nullptr) << error;
    // The ids taken from the token must match the user created above.
    UserIdentity identity = UserIdentity::Of(*token);
    EXPECT_EQ(identity.uid, user.Uid());
    EXPECT_EQ(identity.gid, user.Gid());

    ProcessStartInfo info = Shell("id -un; id -G; pwd", {"PATH=/usr/bin:/bin"});
    info.identity = &identity;
    info.workingDirectory = token->Home();  // useradd -M made none: "/" instead
    Outcome r = RunToEnd(info);
    ASSERT_TRUE(r.started) << r.error;
    // id -G must list only the primary gid for this identity built from the token.
    EXPECT_EQ(r.out, user.Name() + "\n" + std::to_string(user.Gid()) + "\n/\n");
    EXPECT_EQ(r.exitCode, 0);
}

// Reads one line (the shell's report of its background child) from `fd`.
std::string ReadLine(int fd) {
    // Reads one byte at a time so nothing past the newline is taken from the pipe.
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

TEST(ProcessStart, TerminateEndsTheWholeProcessGroup) {
    // Orphans of the group come to this process instead of init, so that
    // the test can see how they ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct TerminateCase {
        const char* name;
        const char* script;
        int leaderCode;
    };
    // In the second script the shell ignores SIGHUP and its background sleep inherits that, so
    // only SIGKILL can end them.
    const TerminateCase cases[] = {
        {"SIGHUP ends shell and background job", "sleep 1000 & echo $!; wait", 128 + SIGHUP},
        {"SIGKILL ends what ignores SIGHUP", "trap '' HUP; sleep 1000 & echo $!; wait",
         128 + SIGKILL},
    };
    for (const TerminateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe out;
        std::string error;
        ASSERT_TRUE(MakePipe(&out, false, false, &error)) << error;
        ProcessStartInfo info = Shell(c.script, {"PATH=/usr/bin:/bin"});
        info.stdoutFd = out.writeEnd.Get();
        auto child = StartProcess(info, &error);
        ASSERT_NE(child, nullptr) << error;
        // Closes the parent's write end so the pipe reaches end of file once the children close
        // theirs.
        out.writeEnd.Reset();
        pid_t leader = child->Pid();
        // The script's first line is $!, the pid of the background job.
        pid_t job = static_cast<pid_t>(std::stol(ReadLine(out.readEnd.Get())));
        ASSERT_GT(job, 0);
        int code = -1;
        // The leader is still waiting on its job, so it has not exited yet.
        EXPECT_FALSE(child->Exited(&code));

        child->Terminate(std::chrono::milliseconds(300));
        ASSERT_TRUE(test::PollUntil([&] { return child->Exited(&code); }));
        EXPECT_EQ(code, c.leaderCode);
        // The reaper collects the leader after the grace.
        EXPECT_TRUE(test::PollUntil([&] { return test::Reaped(leader); }));
        EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(leader)));
        // The background job is gone too: collected here once orphaned, or by
        // the shell before it ended.
        int jobStatus = 0;
        // Done when this process reaps the job, or when the job is neither our child nor alive,
        // which means the shell already reaped it.
        bool jobGone = test::PollUntil([&] {
            pid_t r = waitpid(job, &jobStatus, WNOHANG);
            if (r == job) return true;
            return r < 0 && errno == ECHILD && kill(job, 0) != 0 && errno == ESRCH;
        });
        EXPECT_TRUE(jobGone);
        EXPECT_TRUE(child->Exited(&code));
        EXPECT_EQ(code, c.leaderCode) << "the exit code stays";
    }
    // Turns subreaping off so that orphans of later tests go to init again.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ProcessStart, EndedLeavesTheGroupReachableForTerminate) {
    // The leader ends on its own but leaves a job in its group: Ended() sees
    // the end without reaping, so Terminate() still reaches the job.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Pipe out;
    std::string error;
    ASSERT_TRUE(MakePipe(&out, false, false, &error)) << error;
    ProcessStartInfo info = Shell("sleep 1000 & echo $!", {"PATH=/usr/bin:/bin"});
    info.stdoutFd = out.writeEnd.Get();
    auto child = StartProcess(info, &error);
    ASSERT_NE(child, nullptr) << error;
    out.writeEnd.Reset();
    pid_t job = static_cast<pid_t>(std::stol(ReadLine(out.readEnd.Get())));
    int code = -1;
    // The leader exits right after printing, and Ended must report that.
    ASSERT_TRUE(test::PollUntil([&] { return child->Ended(&code); }));
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(child->Pid())))
        << "still a zombie, holding its group id";
    // Signal 0 only checks that the pid still exists.
    EXPECT_EQ(kill(job, 0), 0) << "the job runs on";
    child->Terminate(std::chrono::milliseconds(300));
    int jobStatus = 0;
    // As subreaper, this process inherits the orphaned job and can reap it here.
    EXPECT_TRUE(test::PollUntil([&] { return waitpid(job, &jobStatus, WNOHANG) == job; }));
    EXPECT_TRUE(WIFSIGNALED(jobStatus));
    EXPECT_TRUE(child->Exited(&code));
    EXPECT_EQ(code, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(ProcessStart, DestructionEndsARunningChildAndReapsAnEndedOne) {
    ProcessStartInfo sleeper;
    sleeper.program = "/usr/bin/sleep";
    sleeper.args = {"sleep", "1000"};
    std::string error;
    auto running = StartProcess(sleeper, &error);
    ASSERT_NE(running, nullptr) << error;
    pid_t runningPid = running->Pid();
    // Destroying the handle of a running child must end and reap it.
    running.reset();
    EXPECT_TRUE(test::PollUntil([&] { return test::Reaped(runningPid); }));

    ProcessStartInfo quick;
    quick.program = "/usr/bin/true";
    auto ended = StartProcess(quick, &error);
    ASSERT_NE(ended, nullptr) << error;
    pid_t endedPid = ended->Pid();
    // Wait for the end without reaping, then let the object go.
    ASSERT_TRUE(test::PollUntil([&] {
        // WNOWAIT sees the exit but leaves the zombie, so reaping is left to the destructor.
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(endedPid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               info.si_pid == endedPid;
    }));
    ended.reset();
    // Checked without polling: the reap must already have happened inside reset.
    EXPECT_TRUE(test::Reaped(endedPid)) << "reaped by the destructor itself";
}

TEST(MakePipe, EndsAreCloseOnExecAndNonBlockingAsAsked) {
    // Covers all four combinations of the two flags.
    for (bool readNb : {false, true}) {
        for (bool writeNb : {false, true}) {
            Pipe p;
            std::string error;
            ASSERT_TRUE(MakePipe(&p, readNb, writeNb, &error)) << error;
            EXPECT_TRUE(fcntl(p.readEnd.Get(), F_GETFD) & FD_CLOEXEC);
            EXPECT_TRUE(fcntl(p.writeEnd.Get(), F_GETFD) & FD_CLOEXEC);
            EXPECT_EQ((fcntl(p.readEnd.Get(), F_GETFL) & O_NONBLOCK) != 0, readNb);
            EXPECT_EQ((fcntl(p.writeEnd.Get(), F_GETFL) & O_NONBLOCK) != 0, writeNb);
            if (readNb) {
                char c;
                // The pipe is empty and its write end is still open, so a non-blocking read fails
                // with EAGAIN instead of waiting.
                EXPECT_EQ(read(p.readEnd.Get(), &c, 1), -1);
                EXPECT_EQ(errno, EAGAIN);
            }
        }
    }
}

}  // namespace
}  // namespace qv
