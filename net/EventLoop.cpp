#include "net/EventLoop.h"

#include <stdexcept>

#include "net/CqenWinSocket.h"

namespace qv {

namespace {
thread_local EventLoop* t_current = nullptr;
}

struct EventLoop::SignalWatch {
    uv_signal_t handle;
    std::function<void()> handler;
};

EventLoop::EventLoop() {
    if (uv_loop_init(&loop_) != 0) throw std::runtime_error("uv_loop_init failed");
    uv_async_init(&loop_, &wake_, &EventLoop::OnAsync);
    wake_.data = this;
    if (!t_current) t_current = this;
}

EventLoop::~EventLoop() {
    if (t_current == this) t_current = nullptr;
    for (auto& w : signals_) uv_signal_stop(&w->handle);
    uv_close(reinterpret_cast<uv_handle_t*>(&wake_), nullptr);
    // Let every closing handle finish; anything still open is closed here.
    uv_walk(
        &loop_,
        [](uv_handle_t* h, void*) {
            if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
    while (uv_run(&loop_, UV_RUN_NOWAIT) != 0) {
    }
    uv_loop_close(&loop_);
}

EventLoop* EventLoop::Current() {
    return t_current;
}

void EventLoop::Run() {
    stopRequested_ = false;
    // The wake-up handle keeps the loop alive while it waits for posts.
    while (!stopRequested_) uv_run(&loop_, UV_RUN_ONCE);
}

void EventLoop::Stop() {
    stopRequested_ = true;
    uv_stop(&loop_);
}

bool EventLoop::RunUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uv_timer_t tick;
    uv_timer_init(&loop_, &tick);
    // A short tick bounds each wait so that conditions changed by other threads
    // and the deadline are both noticed.
    uv_timer_start(
        &tick, [](uv_timer_t*) {}, 5, 5);
    bool held = pred();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        uv_run(&loop_, UV_RUN_ONCE);
        held = pred();
    }
    uv_timer_stop(&tick);
    uv_close(reinterpret_cast<uv_handle_t*>(&tick), nullptr);
    uv_run(&loop_, UV_RUN_NOWAIT);  // completes the close of the tick timer
    return held;
}

void EventLoop::RunFor(std::chrono::milliseconds duration) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    RunUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + duration);
}

uint64_t EventLoop::Register(CqenWinSocket* object) {
    uint64_t h = nextHandle_++;
    objects_.emplace(h, object);
    return h;
}

void EventLoop::Unregister(uint64_t handle) {
    objects_.erase(handle);
}

CqenWinSocket* EventLoop::Find(uint64_t handle) const {
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
}

// A socket event's value carries the event bit in its low byte and the error
// number above it.
void EventLoop::Post(uint64_t handle, PostKind kind, int value) {
    {
        std::lock_guard<std::mutex> g(postLock_);
        posted_.push_back({handle, kind, value, nullptr});
    }
    uv_async_send(&wake_);
}

void EventLoop::PostTask(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> g(postLock_);
        posted_.push_back({0, PostKind::SocketEvent, 0, std::move(task)});
    }
    uv_async_send(&wake_);
}

void EventLoop::OnSignal(int signum, std::function<void()> handler) {
    auto w = std::make_unique<SignalWatch>();
    w->handler = std::move(handler);
    uv_signal_init(&loop_, &w->handle);
    w->handle.data = w.get();
    uv_signal_start(
        &w->handle, [](uv_signal_t* h, int) { static_cast<SignalWatch*>(h->data)->handler(); },
        signum);
    signals_.push_back(std::move(w));
}

void EventLoop::OnAsync(uv_async_t* async) {
    static_cast<EventLoop*>(async->data)->DrainPosted();
}

void EventLoop::DrainPosted() {
    std::deque<Posted> batch;
    {
        std::lock_guard<std::mutex> g(postLock_);
        batch.swap(posted_);
    }
    for (auto& p : batch) {
        if (p.task) {
            p.task();
            continue;
        }
        // Looked up per event: an earlier event of the batch may have
        // destroyed the target.
        CqenWinSocket* target = Find(p.handle);
        if (!target) continue;
        if (p.kind == PostKind::SocketEvent)
            target->DispatchEvent(p.value & 0xFF, p.value >> 8);
        else
            target->OnOwnerMessage(p.value);
    }
}

}  // namespace qv
