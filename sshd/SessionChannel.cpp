/*
 * Runs a session channel's shell or command and carries data between it and the client. Prepare
 * picks an engine: 1 hands a shell to a console host over link_; 2 feeds a shell's keystrokes
 * through a line editor into a process; 0 passes bytes straight through pipes. For a process, a
 * reader thread moves its output into processOutput_ and a writer thread moves processInput_ into
 * its stdin. Both queues are guarded by queueLock_, and roomForOutput_ wakes whichever side waits.
 * The connection thread learns of work through PostRelay and drains output in RelayProcessOutput,
 * which sends the exit status only after the last byte.
 */
#include "sshd/SessionChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

#include "net/EventLoop.h"
#include "platform/FileIdentity.h"
#include "platform/LogonToken.h"
#include "sshd/CSSHUser.h"
#include "sshd/CqenSSHDCom.h"

extern char** environ;

namespace qv {

namespace {

constexpr const char* kExecuteFailed =
    "Unable to execute command or shell on remote system: Failed to Execute process.\r\n";
constexpr const char* kPipeFailed =
    "Unable to execute command or shell on remote system: Failed to Create Pipe.";
constexpr const char* kLogonFailed = "LogonUser failed. Possibly invalid username or password.\r\n";
// The writer and the reader's pacing wait re-check their conditions at least every 100 ms; while
// the process runs, the reader polls its pipe for 10 ms at a time.
constexpr auto kWriterWait = std::chrono::milliseconds(100);
constexpr int kReaderPollMs = 10;

// Splits on whitespace with no quoting, so no single argument can contain a space.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Replaces or adds NAME=value in an environment block.
void SetVariable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    // Matching NAME followed by '=' keeps HOME from matching HOMEPATH; only the first match is
    // replaced.
    for (auto& e : env)
        if (e.compare(0, name.size() + 1, name + "=") == 0) {
            e = name + "=" + value;
            return;
        }
    env.push_back(name + "=" + value);
}

}  // namespace

// Keeps the socket's event loop and window handle so worker threads can post to the connection
// thread later; without a socket, PostRelay does nothing.
CSSH2ChannelSession::CSSH2ChannelSession(CSSHUser* o) : CSSH2Channel(o) {
    if (auto* s = o->GetSocket()) {
        loop_ = s->Loop();
        connectionHandle_ = s->WindowHandle();
    }
}

void CSSH2ChannelSession::Trace(const char* text) {
    if (owner && owner->Server()) owner->Server()->Trace("%s", text);
}

// The flags drop under sessionLock_, Wake releases the waiting threads, and both threads are
// joined before the process is terminated, so neither touches process_ after its reset.
CSSH2ChannelSession::~CSSH2ChannelSession() {
    Trace("SSH2ChannelSession::dtor\r\n");
    Trace("SSH2ChannelSession::before term process\r\n");
    {
        std::lock_guard<std::mutex> g(sessionLock_);
        running_ = false;
        writerActive_ = false;
    }
    Wake();
    Trace("SSH2ChannelSession::terminated\r\n");
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    Trace("SSH2ChannelSession::after term process\r\n");
    // Ending the channel ends what it started, whatever the process left
    // running in its group.
    if (process_) process_->Terminate();
    process_.reset();
}

// Taking and releasing queueLock_ before notifying ensures that a thread which has checked its
// condition but not yet begun waiting cannot miss the wake-up. The wake pipe is written only after
// running_ is false, to break a poll in either thread.
void CSSH2ChannelSession::Wake() {
    { std::lock_guard<std::mutex> q(queueLock_); }
    roomForOutput_.notify_all();
    if (wakeWrite_ && !running_) {
        char b = 1;
        ssize_t r = write(wakeWrite_.Get(), &b, 1);
        (void)r;
    }
}

// The post carries the channel's local id.
void CSSH2ChannelSession::PostRelay() {
    if (loop_)
        loop_->Post(connectionHandle_, EventLoop::PostKind::OwnerMessage,
                    static_cast<int>(localId));
}

std::vector<std::string> CSSH2ChannelSession::EnvironmentBlock(const LogonToken* token) const {
    std::vector<std::string> env;
    const std::string text = owner->Environment() + "\r\n";
    // A configured environment shorter than three characters counts as none, and the server's own
    // environment is inherited instead.
    if (owner->Environment().size() >= 3) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Example: "A=1\r\nB=2" gives A=1 and B=2; the first empty line ends the block, so
            // anything after a blank line is dropped.
            if (line.empty()) break;
            env.push_back(line);
            start = end + 1;
        }
    } else {
        for (char** e = environ; e && *e; ++e) env.push_back(*e);
    }
    // A process started as the user gets the user's own home, name and shell,
    // not the server's.
    if (token) {
        SetVariable(env, "HOME", token->Home());
        SetVariable(env, "USER", token->Login());
        SetVariable(env, "LOGNAME", token->Login());
        if (!token->Shell().empty()) SetVariable(env, "SHELL", token->Shell());
    }
    return env;
}

// Always returns 1; a failure reaches the client through FailChannel instead.
int CSSH2ChannelSession::Prepare() {
    CqenSSHDCom* server = owner->Server();
    const int engine = server ? server->ConsoleEngine() : 0;
    // Engine 1 applies only to a shell; engine 2 requested for a command falls back to 0.
    if (engine == 1 && serviceType == kServiceShell) {
        engine_ = 1;
    } else {
        // Line editing is for a shell's keyboard; a command's input is data.
        engine_ = (engine == 2 && serviceType == kServiceShell) ? 2 : 0;
    }

    Pipe in, out;
    std::string error;
    // The console-host engine needs no pipes; the others create one pipe for stdin and one for
    // stdout and stderr.
    if (engine_ != 1 &&
        (!MakePipe(&in, false, true, &error) || !MakePipe(&out, true, false, &error))) {
        owner->FailChannel(*this, kPipeFailed);
        return 1;
    }
    if (engine_ != 1) Trace("SSH2ChannelSession::Prepare pipes created ok\r\n");

    std::string failure;
    std::unique_ptr<LogonToken> token;
    // With NTLogon, a failed logon is collected as text and no process is started.
    if (owner->NTLogon()) {
        token = LogonToken::Logon(owner->Login(), owner->Password(), owner->RemoteAddress());
        if (!token) failure += kLogonFailed;
    }
    UserIdentity identity;
    std::string directory = owner->HomeDirectory();
    if (token) {
        identity = UserIdentity::Of(*token);
        // A token's home replaces the configured home directory as the working directory.
        directory = token->Home();
    }
    std::vector<std::string> environment = EnvironmentBlock(token.get());
    if (failure.empty() && engine_ == 1) {
        if (PrepareConsoleHost(environment, token ? &identity : nullptr, directory)) {
            running_ = true;
            return 1;
        }
        failure += kExecuteFailed;
    } else if (failure.empty()) {
        // The shell comes from ServerCommand split into words, or /bin/sh when empty. A shell runs
        // with its configured arguments; a command runs as shell -c command. Example: "/bin/bash
        // -l" with command "ls" runs "/bin/bash -c ls".
        std::vector<std::string> shell = Words(server ? server->ShellCommand() : "");
        if (shell.empty()) shell.push_back("/bin/sh");
        ProcessStartInfo info;
        info.program = shell[0];
        if (serviceType == kServiceShell) {
            info.args = shell;
        } else {
            info.args = {shell[0], "-c", command};
        }
        info.environment = environment;
        info.identity = token ? &identity : nullptr;
        info.workingDirectory = directory;
        info.stdinFd = in.readEnd.Get();
        info.stdoutFd = out.writeEnd.Get();
        // stderr shares the stdout pipe, so the client gets both interleaved as channel data.
        info.stderrFd = out.writeEnd.Get();
        process_ = StartProcess(info, &error);
        if (!process_) failure += kExecuteFailed;
    } else {
        failure += kExecuteFailed;
    }
    // On any failure, link_ and process_ are dropped and no thread starts.
    if (!process_ || !failure.empty()) {
        process_.reset();
        link_.reset();
        owner->FailChannel(*this, failure);
        return 1;
    }
    Trace("SSH2ChannelSession::Prepare process started ok\r\n");
    stdinWrite_ = std::move(in.writeEnd);
    stdoutRead_ = std::move(out.readEnd);
    Pipe wake;
    // The wake pipe is optional: without it, Wake writes nothing and the polls simply time out.
    if (MakePipe(&wake, true, true, &error)) {
        wakeRead_ = std::move(wake.readEnd);
        wakeWrite_ = std::move(wake.writeEnd);
    }
    // The flags are set before the threads start, or their loops would end at once.
    running_ = true;
    writerActive_ = true;
    reader_ = std::thread(&CSSH2ChannelSession::ReaderThread, this);
    writer_ = std::thread(&CSSH2ChannelSession::WriterThread, this);
    Trace("SSH2ChannelSession::Prepare thread started\r\n");
    return 1;
}

// Each pass waits until processOutput_ is below kMaxQueued, checks whether the process ended, then
// polls stdout and the wake pipe. Once the process has ended, it polls with timeout 0 to drain
// what is left without waiting.
void CSSH2ChannelSession::ReaderThread() {
    uint8_t buffer[kProcessChunk];
    bool outputClosed = false;
    int code = 0;
    bool ended = false;
    while (running_) {
        {
            // Paced: nothing more is read while the client is this far behind.
            std::unique_lock<std::mutex> q(queueLock_);
            // A timed-out wait restarts the loop so running_ is checked again.
            if (!roomForOutput_.wait_for(q, kWriterWait, [&] {
                    return !running_ || processOutput_.Length() < kMaxQueued;
                }))
                continue;
        }
        if (!running_) break;
        ended = ended || process_->Ended(&code);
        pollfd fds[2] = {{outputClosed ? -1 : stdoutRead_.Get(), POLLIN, 0},
                         {wakeRead_.Get(), POLLIN, 0}};
        int r = poll(fds, 2, ended ? 0 : kReaderPollMs);
        if (r < 0 && errno != EINTR) break;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(stdoutRead_.Get(), buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> s(sessionLock_);
                std::lock_guard<std::mutex> q(queueLock_);
                processOutput_.PutBytes(buffer, static_cast<size_t>(n));
                // Every chunk posts a relay while both locks are held.
                PostRelay();
                continue;
            }
            // End of file or a hard read error stops polling stdout; poll ignores the negative
            // descriptor used from then on.
            if (n == 0) outputClosed = true;
            if (n < 0 && errno != EAGAIN && errno != EINTR) outputClosed = true;
        }
        // The process has ended and nothing is left in its pipe (what it left
        // running may still hold the pipe open).
        if (ended && (outputClosed || !(fds[0].revents & POLLIN))) break;
    }
    // sessionLock_ orders this against the destructor: once the destructor has cleared running_,
    // no exit is reported.
    std::lock_guard<std::mutex> s(sessionLock_);
    if (running_ && ended) {
        std::lock_guard<std::mutex> q(queueLock_);
        // RelayProcessOutput reads processExited_ and the code once the output queue is empty.
        processExited_ = true;
        processExitCode_ = code;
        PostRelay();
    }
}

// Takes up to kProcessChunk bytes of client input per pass under queueLock_, then writes them to
// stdin outside the lock so a slow process does not hold up the connection thread.
void CSSH2ChannelSession::WriterThread() {
    uint8_t buffer[kProcessChunk];
    while (running_ && writerActive_) {
        size_t n = 0;
        bool closeInput = false;
        {
            // sessionLock_ is only passed through before queueLock_, in the same order the reader
            // takes them.
            std::unique_lock<std::mutex> s(sessionLock_);
            std::unique_lock<std::mutex> q(queueLock_);
            s.unlock();
            roomForOutput_.wait_for(q, kWriterWait, [&] {
                // Wakes for input, for an input end while stdin is still open, or for shutdown.
                return !running_ || !processInput_.Empty() || (inputEnded_ && stdinWrite_);
            });
            if (!running_ || !writerActive_) break;
            // The relay below is posted only when this take moves the queue from at or above half
            // of kMaxQueued to below it. Example: if half is 100 and 130 are queued, taking 40
            // leaves 90 and posts once.
            n = std::min<size_t>(processInput_.Length(), sizeof buffer);
            processInput_.GetBytes(buffer, static_cast<uint32_t>(n));
            // Input ends only once the queue is empty, so nothing sent before the client's EOF is
            // lost.
            closeInput = n == 0 && inputEnded_ && stdinWrite_;
            // Room again for client data: a deferred window adjust may go out.
            if (n && processInput_.Length() + n >= kMaxQueued / 2 &&
                processInput_.Length() < kMaxQueued / 2)
                PostRelay();
        }
        if (closeInput) {
            // With stdinWrite_ reset, the end-of-input condition no longer wakes the wait.
            stdinWrite_.Reset();
            continue;
        }
        size_t done = 0;
        while (done < n && running_) {
            ssize_t w = write(stdinWrite_.Get(), buffer + done, n - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
            } else if (w < 0 && errno == EAGAIN) {
                // A full pipe waits for room or a wake, at most kWriterWait, then retries the
                // write.
                pollfd fds[2] = {{stdinWrite_.Get(), POLLOUT, 0}, {wakeRead_.Get(), POLLIN, 0}};
                poll(fds, 2, static_cast<int>(kWriterWait.count()));
            } else if (w < 0 && errno == EINTR) {
                continue;
            } else {
                break;  // the process closed its input: what it did not read is lost
            }
        }
    }
}

void CSSH2ChannelSession::OnReceive() {
    if (!running_) return;
    if (engine_ == 1) {
        if (!link_) return;
        PacketBuffer messages;
        keys_.Translate(input, messages);
        // Sent at once while the link takes them; before the console host
        // has connected they wait in the link's queue.
        if (linkVerified_)
            link_->SendBytes(messages.Data(), messages.Length());
        else
            pendingKeys_.PutBytes(messages.Data(), messages.Length());
        return;
    }
    if (engine_ == 2) {
        // The editor is created on first input; bytes go in one at a time, so echo reaches the
        // client right after each key.
        if (!lineEditor) lineEditor = std::make_unique<CLineBuffer>(serviceType);
        while (!input.Empty()) {
            lineEditor->Input(input.GetByte());
            PacketBuffer& echo = lineEditor->Echo();
            if (!echo.Empty()) owner->SendChannelData(echo.Data(), echo.Length(), remoteId);
            echo.Clear();
            PacketBuffer& lines = lineEditor->Lines();
            if (!lines.Empty()) {
                // The editor ends a line with CR LF; a Unix program reads LF.
                std::string_view line = lines.View();
                std::lock_guard<std::mutex> q(queueLock_);
                if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") {
                    processInput_.PutBytes(line.data(), line.size() - 2);
                    processInput_.PutByte('\n');
                } else {
                    processInput_.PutBytes(line.data(), line.size());
                }
            }
            lines.Clear();
        }
        // Every byte was already consumed by the loop; clearing leaves input empty for the next
        // receive.
        input.Clear();
    } else {
        std::lock_guard<std::mutex> q(queueLock_);
        processInput_.PutBytes(input.Data(), input.Length());
        input.Clear();
    }
    // Wakes the writer thread, which waits on the same condition.
    roomForOutput_.notify_all();
}

// The input end is a flag, not a byte in the queue; the writer acts on it only once the queue is
// drained.
void CSSH2ChannelSession::InputEnded() {
    {
        std::lock_guard<std::mutex> q(queueLock_);
        inputEnded_ = true;
    }
    roomForOutput_.notify_all();
}

// Engine 1 counts the link's send queue plus held-back keys; the process engines count the queue
// plus input not yet moved into it.
bool CSSH2ChannelSession::WantsInput() const {
    if (engine_ == 1)
        return (link_ ? link_->SendQueue().Length() : 0) + pendingKeys_.Length() < kMaxQueued;
    std::lock_guard<std::mutex> q(queueLock_);
    return processInput_.Length() + input.Length() < kMaxQueued;
}

// For engine 1, a due exit finishes once output is empty, and reading resumes below half of
// kMaxQueued. For a process, a relay is posted while output or an exit remains.
void CSSH2ChannelSession::OnWindowOpened() {
    if (engine_ == 1) {
        if (exitDue_ && output.Empty()) FinishConsole();
        // Reading the console host waited for the client: read again.
        if (link_ && !linkClosed_ && output.Length() < kMaxQueued / 2) link_->PostEvent(FD_READ);
        return;
    }
    if (output.Length() < kMaxQueued) {
        std::lock_guard<std::mutex> q(queueLock_);
        if (!processOutput_.Empty() || processExited_) PostRelay();
    }
}

// Moves at most one chunk per call and posts another relay while more remains, so the connection
// thread interleaves other work.
void CSSH2ChannelSession::RelayProcessOutput() {
    uint8_t chunk[kProcessChunk];
    size_t n = 0;
    bool exitDue = false;
    int code = 0;
    {
        std::lock_guard<std::mutex> q(queueLock_);
        // The client is far behind: the relay waits for its window to open.
        if (output.Length() >= kMaxQueued) return;
        n = std::min<size_t>(processOutput_.Length(), sizeof chunk);
        processOutput_.GetBytes(chunk, static_cast<uint32_t>(n));
        if (!processOutput_.Empty()) PostRelay();
        // The exit is due only when this take emptied the queue and the reader has reported the
        // end.
        exitDue = processOutput_.Empty() && processExited_;
        code = processExitCode_;
    }
    roomForOutput_.notify_all();
    if (n) owner->SendChannelData(chunk, n, remoteId);
    // The exit status goes out only behind the last byte of output; while the
    // client's window holds output back, the window's opening brings us here.
    if (!exitDue || !output.Empty()) return;
    {
        std::lock_guard<std::mutex> q(queueLock_);
        // Cleared first so a later relay does not report the exit twice.
        processExited_ = false;
    }
    owner->SetExitCode(code);
    // closeSent keeps exit-status and close from going out after a close already sent.
    if (!closeSent) {
        owner->SendExitStatus(code, remoteId);
        closeSent = true;
        owner->SendChannelClose(remoteId);
    }
}

}  // namespace qv
