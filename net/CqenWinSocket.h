// CqenWinSocket: one socket whose network events, timers and owner messages
// arrive as calls of virtual operations on the thread that created it.
//
// Event meanings:
//   FD_ACCEPT   a listening socket has a pending connection
//   FD_READ     data (or end of stream) is readable; delivered again only
//               after the owner has called Receive
//   FD_WRITE    once after the socket is selected connected, and afterwards
//               only after a Send returned would-block
//   FD_CONNECT  a non-blocking connect finished (argument: its result)
//   FD_CLOSE    the peer closed or the socket failed (seen by Receive), or
//               posted by the owner; delivered at most once per close
// All sockets are non-blocking and close-on-exec.
#pragma once

#include <uv.h>

#include <cstdint>
#include <map>

namespace qv {

class EventLoop;

constexpr int FD_READ = 1;
constexpr int FD_WRITE = 2;
constexpr int FD_OOB = 4;
constexpr int FD_ACCEPT = 8;
constexpr int FD_CONNECT = 16;
constexpr int FD_CLOSE = 32;

class CqenWinSocket {
  public:
    CqenWinSocket();
    virtual ~CqenWinSocket();
    CqenWinSocket(const CqenWinSocket&) = delete;
    CqenWinSocket& operator=(const CqenWinSocket&) = delete;

    virtual void OnReceive(int /*error*/) {}
    virtual void OnSend(int /*error*/) {}
    virtual void OnAccept(int /*error*/) {}
    virtual void OnConnect(int /*error*/) {}
    virtual void OnClose(int /*error*/) {}
    virtual void OnTimer(int /*id*/) {}
    virtual void OnOwnerMessage(int /*value*/) {}
    // recv/send on the handle; -1 with LastSocketError() on failure
    // (10035 when the call would block).
    virtual int Receive(void* buffer, int length, int flags);
    virtual int Send(const void* buffer, int length, int flags);

    // Creates a new non-blocking socket, closing the current one first;
    // returns the handle or -1.
    int CreateSocket(int family, int type, int protocol);
    void CloseSocket();
    // Takes over an existing descriptor (an accepted connection), closing the
    // current one first. The descriptor is made non-blocking.
    void AttachHandle(int fd);
    int SelectEvents(int eventMask);
    void StartTimer(unsigned milliseconds, int id);
    void StopTimer(int id);

    int Handle() const { return socket_; }
    bool HasWindow() const { return loop_ != nullptr; }
    EventLoop* Loop() const { return loop_; }
    uint64_t WindowHandle() const { return handle_; }

    // Queues an event for this object on its loop (any thread). A posted
    // FD_CLOSE reaches OnClose even when the handle is already closed.
    void PostEvent(int eventBit);
    void PostOwnerMessage(int value);

    // Entry of the loop: delivers one event bit to the matching operation.
    void DispatchEvent(int eventBit, int error);

    static int LiveSocketCount();

  private:
    struct PollBox;
    static void OnPoll(uv_poll_t* poll, int status, int events);
    static void OnUvTimer(uv_timer_t* timer);
    void UpdatePoll();
    void StopPoll();
    void ScheduleClose(int error);

    EventLoop* loop_ = nullptr;
    uint64_t handle_ = 0;
    int socket_ = -1;
    int selected_ = 0;
    bool readArmed_ = false;
    bool writeArmed_ = false;
    bool connectPending_ = false;
    bool closeScheduled_ = false;
    PollBox* poll_ = nullptr;
    std::map<int, uv_timer_t*> timers_;
};

// Process-wide clean-up at application exit.
void ShutdownSockets();

}  // namespace qv
