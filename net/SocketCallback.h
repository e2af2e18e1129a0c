// The adapters that hand a socket's events to its owner, with a buffered send
// queue.
//
// CSimpleSocketCallback<Owner, Routes> forwards the events named in Routes to
// the owner's operations of the same name (OnReceive, OnSend as the owner's
// write-ready step, OnAccept, OnConnect, OnClose, OnTimer, OnOwnerMessage).
// CSimpleSocketConsoleCallback<Owner> serves the console-host link and forwards
// to OnConsoleReceive, OnConsoleAccept, OnConsoleClose and OnConsoleTimer.
// Both handle FD_WRITE themselves: the queue is flushed first, and the owner's
// write-ready step runs only if the queue drained without blocking.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "net/CqenWinSocket.h"
#include "wire/PacketBuffer.h"

namespace qv {

enum SocketRoute : unsigned {
    kRouteRead = 1,
    kRouteWrite = 2,
    kRouteAccept = 4,
    kRouteConnect = 8,
    kRouteClose = 16,
    kRouteTimer = 32,
    kRouteOwnerMessage = 64,
};

// One send call hands at most this much to the kernel.
constexpr uint32_t kMaxSendChunk = 32768;

// Send queue and flush shared by both adapters.
class BufferedSocket : public CqenWinSocket {
  public:
    void QueueText(std::string_view text) { queue_.PutText(text); }
    void SendText(std::string_view text) {
        queue_.PutText(text);
        Flush();
    }
    void SendBytes(const void* p, size_t n) {
        queue_.PutBytes(p, n);
        Flush();
    }
    PacketBuffer& SendQueue() { return queue_; }
    bool CanSend() const { return canSend_; }
    void SetCanSend(bool v) { canSend_ = v; }

    // Returns the number of bytes the kernel took.
    uint64_t Flush() {
        uint64_t total = 0;
        while (canSend_ && queue_.Length() > 0) {
            int n = static_cast<int>(std::min(queue_.Length(), kMaxSendChunk));
            int r = Send(queue_.Data(), n, 0);
            if (r <= 0) {
                canSend_ = false;
                break;
            }
            queue_.Consume(static_cast<uint32_t>(r));
            total += static_cast<uint64_t>(r);
        }
        if (total) SentBytes(total);
        return total;
    }

  protected:
    virtual void SentBytes(uint64_t) {}
    // FD_WRITE: true when the owner's write-ready step should run.
    bool WriteReady() {
        canSend_ = true;
        Flush();
        return canSend_;
    }

  private:
    bool canSend_ = false;
    PacketBuffer queue_;
};

template <class Owner, unsigned Routes>
class CSimpleSocketCallback : public BufferedSocket {
  public:
    explicit CSimpleSocketCallback(Owner* owner) : owner_(owner) {}
    Owner* GetOwner() const { return owner_; }

    void OnReceive(int e) override {
        if constexpr (Routes & kRouteRead) owner_->OnReceive(e);
    }
    void OnSend(int e) override {
        if (WriteReady()) {
            if constexpr (Routes & kRouteWrite) owner_->OnSend(e);
        }
    }
    void OnAccept(int e) override {
        if constexpr (Routes & kRouteAccept) owner_->OnAccept(e);
    }
    void OnConnect(int e) override {
        if constexpr (Routes & kRouteConnect) owner_->OnConnect(e);
    }
    void OnClose(int e) override {
        if constexpr (Routes & kRouteClose) owner_->OnClose(e);
    }
    void OnTimer(int id) override {
        if constexpr (Routes & kRouteTimer) owner_->OnTimer(id);
    }
    void OnOwnerMessage(int v) override {
        if constexpr (Routes & kRouteOwnerMessage) owner_->OnOwnerMessage(v);
    }

  protected:
    void SentBytes(uint64_t n) override {
        if constexpr (requires(Owner & o) { o.AddBytesSent(n); }) owner_->AddBytesSent(n);
    }

  private:
    Owner* owner_;
};

template <class Owner>
class CSimpleSocketConsoleCallback : public BufferedSocket {
  public:
    explicit CSimpleSocketConsoleCallback(Owner* owner) : owner_(owner) {}
    void OnReceive(int e) override { owner_->OnConsoleReceive(e); }
    void OnSend(int) override { WriteReady(); }
    void OnAccept(int e) override { owner_->OnConsoleAccept(e); }
    void OnClose(int e) override { owner_->OnConsoleClose(e); }
    void OnTimer(int id) override { owner_->OnConsoleTimer(id); }

  private:
    Owner* owner_;
};

}  // namespace qv
