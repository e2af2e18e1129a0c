// CSSH2ChannelSession: the channel that runs the user's shell or command on
// pipes. A reader thread moves the process's output into the session's output
// queue and asks the connection thread to relay it; a writer thread feeds the
// client's bytes to the process's input. With console engine 2 a shell gets
// local echo and line editing from a CLineBuffer.
//
// Each session has its own queues, and both directions are paced: the reader
// stops reading while kMaxQueued bytes wait for the client, and the client's
// window is refilled only while less than kMaxQueued bytes wait for the
// process, so neither a slow client nor a process that ignores its input makes
// the server buffer without bound.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/SocketCallback.h"
#include "platform/ProcessStart.h"
#include "sshd/Channel.h"
#include "sshd/ConsoleTranslate.h"

namespace qv {

class EventLoop;

class CSSH2ChannelSession : public CSSH2Channel {
  public:
    explicit CSSH2ChannelSession(CSSHUser* owner);
    ~CSSH2ChannelSession() override;

    // Starts the process; a failure is reported to the client. Always 1.
    int Prepare();
    bool Running() const { return running_.load(); }
    // The client sent EOF: the process's input closes once what is queued
    // for it has been written.
    void InputEnded();

    void OnReceive() override;
    void RelayProcessOutput() override;
    bool WantsInput() const override;
    void OnWindowOpened() override;

    // The engine serving this session: 0 pipes, 1 console host, 2 pipes with
    // line editing.
    int Engine() const { return engine_; }

    // Console link events (engine 1).
    void OnConsoleAccept(int error);
    void OnConsoleReceive(int error);
    void OnConsoleClose(int error);
    void OnConsoleTimer(int id);

    static constexpr size_t kLinkSecretBytes = 16;

  private:
    using ConsoleLink = CSimpleSocketConsoleCallback<CSSH2ChannelSession>;
    // Engine 1: listens for the console host, starts it; false (reported to
    // the client) on failure.
    bool PrepareConsoleHost(const std::vector<std::string>& environment,
                            const UserIdentity* identity, const std::string& directory);
    void ConsoleMessages();
    void FinishConsole();
    void ReaderThread();
    void WriterThread();
    void Wake();
    void PostRelay();
    void Trace(const char* text);
    std::vector<std::string> EnvironmentBlock(const LogonToken* token) const;

    int engine_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> writerActive_{false};
    std::atomic<bool> inputEnded_{false};
    // The session lock guards the flags below; the queue lock the two queues.
    // Whoever takes both takes the session lock first.
    mutable std::mutex sessionLock_;
    mutable std::mutex queueLock_;
    std::condition_variable_any roomForOutput_;
    PacketBuffer processOutput_;
    PacketBuffer processInput_;
    bool processExited_ = false;
    int processExitCode_ = 0;

    std::unique_ptr<ChildProcess> process_;
    UniqueFd stdinWrite_, stdoutRead_;
    UniqueFd wakeRead_, wakeWrite_;
    std::thread reader_, writer_;
    EventLoop* loop_ = nullptr;
    uint64_t connectionHandle_ = 0;

    // Engine 1 state.
    std::unique_ptr<ConsoleLink> link_;
    uint8_t linkSecret_[kLinkSecretBytes] = {};
    bool linkVerified_ = false;
    bool linkClosed_ = false;
    PacketBuffer consoleInput_;
    PacketBuffer pendingKeys_;  // typed before the console host proved itself
    bool exitDue_ = false;
    int consoleExitCode_ = 0;
    int closeTicks_ = 0;
    bool closeSeen_ = false;
    KeyTranslator keys_;
    RowRenderer renderer_;
    int lastCursorColumn_ = -1;
    int lastCursorRow_ = -1;
};

}  // namespace qv
