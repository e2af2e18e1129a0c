// EventLoop: the libuv loop that drives every socket object, timer and posted
// event of one thread.
//
// Objects that receive events (socket objects) register with the loop of the
// thread that creates them and get a handle. Any thread may post an event to a
// handle; the loop thread delivers it if the object still exists. A handle is
// never reused, so an event posted to a destroyed object reaches nothing.
#pragma once

#include <uv.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qv {

class CqenWinSocket;

class EventLoop {
  public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The loop created on the calling thread, or nullptr.
    static EventLoop* Current();

    uv_loop_t* Uv() { return &loop_; }

    // Runs until Stop() is called (from the loop thread or through Post).
    void Run();
    void Stop();
    // Runs until pred() holds or the time-out passes; true when pred() held.
    bool RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
    // Runs for the given time.
    void RunFor(std::chrono::milliseconds duration);

    // Registry of event targets (loop thread only).
    uint64_t Register(CqenWinSocket* object);
    void Unregister(uint64_t handle);
    CqenWinSocket* Find(uint64_t handle) const;

    // Thread-safe posting.
    enum class PostKind : uint8_t { SocketEvent, OwnerMessage };
    void Post(uint64_t handle, PostKind kind, int value);
    // Runs a task on the loop thread.
    void PostTask(std::function<void()> task);
    // Runs handler on the loop thread whenever the process receives signum.
    void OnSignal(int signum, std::function<void()> handler);

  private:
    struct Posted {
        uint64_t handle;
        PostKind kind;
        int value;
        std::function<void()> task;
    };
    static void OnAsync(uv_async_t* async);
    void DrainPosted();

    uv_loop_t loop_;
    uv_async_t wake_;
    bool stopRequested_ = false;
    uint64_t nextHandle_ = 1;
    std::unordered_map<uint64_t, CqenWinSocket*> objects_;
    std::mutex postLock_;
    std::deque<Posted> posted_;
    struct SignalWatch;
    std::vector<std::unique_ptr<SignalWatch>> signals_;
};

}  // namespace qv
