/*
 * Wraps a non-blocking socket in a libuv poll handle and turns readiness into one-shot,
 * event-select style notifications. Read, write, connect and accept reach the On* handlers
 * directly, while FD_CLOSE is posted through the event loop. Each socket registers with the
 * current EventLoop and is looked up again by handle, so poll and timer callbacks that fire after
 * the object is gone do nothing. Read and write interest are re-armed by Receive and Send, so the
 * owner must call them to get the next notification. Poll events are delivered only after
 * SelectEvents has set up the poll.
 */
#include "net/CqenWinSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "net/EventLoop.h"
#include "net/WinsockErrors.h"

namespace qv {

namespace {
// Counts sockets constructed and not yet destroyed, across threads; read by LiveSocketCount.
std::atomic<int> g_liveSockets{0};

// A timer's callback finds its object through the loop's registry, so a timer
// that fires after its object is gone reaches nothing.
struct TimerBox {
    EventLoop* loop;
    uint64_t handle;
    int id;
};
}  // namespace

// The uv_poll_t is the first member, so the close callback can turn the handle pointer back into
// the whole box; loop and handle let OnPoll find the owner rather than hold a pointer to it.
struct CqenWinSocket::PollBox {
    uv_poll_t poll;
    EventLoop* loop;
    uint64_t handle;
    // -1 matches no event set, so the first UpdatePoll always starts or stops the poll.
    int uvEvents = -1;
};

int CqenWinSocket::LiveSocketCount() {
    return g_liveSockets.load();
}

void ShutdownSockets() {}

CqenWinSocket::CqenWinSocket() {
    g_liveSockets.fetch_add(1);
    loop_ = EventLoop::Current();
    // A socket made outside an event loop gets no handle and cannot select events, post or run
    // timers.
    if (loop_) handle_ = loop_->Register(this);
}

CqenWinSocket::~CqenWinSocket() {
    // Timer memory is freed in the close callback, after libuv is done with the handle, and the
    // TimerBox goes with it.
    for (auto& [id, t] : timers_) {
        uv_timer_stop(t);
        uv_close(reinterpret_cast<uv_handle_t*>(t), [](uv_handle_t* h) {
            delete static_cast<TimerBox*>(h->data);
            delete reinterpret_cast<uv_timer_t*>(h);
        });
    }
    timers_.clear();
    // Unregistering before closing makes any callback already queued for this handle find nothing.
    if (loop_) loop_->Unregister(handle_);
    CloseSocket();
    g_liveSockets.fetch_sub(1);
}

int CqenWinSocket::CreateSocket(int family, int type, int protocol) {
    CloseSocket();
    // Sockets are created non-blocking; a failure records the error and leaves socket_ at -1.
    socket_ = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (socket_ < 0) {
        RecordSocketErrno();
        socket_ = -1;
    }
    // Clears a close scheduled for the previous socket so the new one can report its own.
    closeScheduled_ = false;
    return socket_;
}

void CqenWinSocket::AttachHandle(int fd) {
    CloseSocket();
    socket_ = fd;
    if (fd >= 0) {
        int fl = fcntl(fd, F_GETFL);
        // An attached descriptor is made non-blocking, like a created one.
        if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    closeScheduled_ = false;
}

void CqenWinSocket::StopPoll() {
    if (!poll_) return;
    uv_poll_stop(&poll_->poll);
    // The box is freed only in the close callback; poll_ is cleared now, so later reports for the
    // old box fail OnPoll's ownership test.
    uv_close(reinterpret_cast<uv_handle_t*>(&poll_->poll),
             [](uv_handle_t* h) { delete reinterpret_cast<PollBox*>(h); });
    poll_ = nullptr;
}

void CqenWinSocket::CloseSocket() {
    StopPoll();
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    selected_ = 0;
    readArmed_ = writeArmed_ = connectPending_ = false;
}

int CqenWinSocket::SelectEvents(int eventMask) {
    if (!loop_ || socket_ < 0) {
        SetLastSocketError(socket_ < 0 ? 10038 : WSAEINVAL);
        return -1;
    }
    selected_ = eventMask;
    // FD_CONNECT arms write interest because a non-blocking connect completes when the socket
    // becomes writable.
    readArmed_ = (eventMask & (FD_READ | FD_ACCEPT)) != 0;
    connectPending_ = (eventMask & FD_CONNECT) != 0;
    // A connected socket is writable at once: that first FD_WRITE tells the
    // owner it may send. For a connecting socket it follows FD_CONNECT.
    writeArmed_ = (eventMask & (FD_WRITE | FD_CONNECT)) != 0;
    if (!poll_) {
        poll_ = new PollBox;
        poll_->loop = loop_;
        poll_->handle = handle_;
        if (uv_poll_init_socket(loop_->Uv(), &poll_->poll, socket_) != 0) {
            delete poll_;
            poll_ = nullptr;
            SetLastSocketError(WSAEINVAL);
            return -1;
        }
        poll_->poll.data = poll_;
    }
    UpdatePoll();
    return 0;
}

void CqenWinSocket::UpdatePoll() {
    if (!poll_) return;
    int ev = 0;
    if (readArmed_) ev |= UV_READABLE;
    if (writeArmed_) ev |= UV_WRITABLE;
    // An unchanged interest set skips the restart; an empty set stops polling without closing the
    // handle.
    if (ev == poll_->uvEvents) return;
    poll_->uvEvents = ev;
    if (ev)
        uv_poll_start(&poll_->poll, ev, &CqenWinSocket::OnPoll);
    else
        uv_poll_stop(&poll_->poll);
}

void CqenWinSocket::OnPoll(uv_poll_t* poll, int status, int events) {
    auto* box = static_cast<PollBox*>(poll->data);
    EventLoop* loop = box->loop;
    uint64_t handle = box->handle;
    CqenWinSocket* self = loop->Find(handle);
    // The object must still exist and still own this box; otherwise the report belongs to a closed
    // or replaced poll.
    if (!self || self->poll_ != box) return;

    if (status < 0) {
        // libuv reports any socket error as EBADF; the socket knows the real one.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (getsockopt(self->socket_, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr == 0)
            soerr = -status;
        int err = WinsockError(soerr);
        // A failure while connecting is reported as FD_CONNECT with the error; at any other time
        // it becomes a posted FD_CLOSE.
        if (self->connectPending_) {
            self->connectPending_ = false;
            self->writeArmed_ = false;
            self->UpdatePoll();
            self->OnConnect(err);
            return;
        }
        self->ScheduleClose(err);
        return;
    }

    if ((events & UV_WRITABLE) && self->connectPending_) {
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(self->socket_, SOL_SOCKET, SO_ERROR, &soerr, &len);
        self->connectPending_ = false;
        // After a failed connect, write interest stays off; after success, it stays armed only if
        // FD_WRITE was selected.
        self->writeArmed_ = soerr == 0 && (self->selected_ & FD_WRITE);
        self->UpdatePoll();
        self->OnConnect(WinsockError(soerr));
        // The handler may have destroyed the object, so it is looked up again before self is used.
        if (loop->Find(handle) != self) return;
        events &= ~UV_WRITABLE;
        // The FD_WRITE that follows a successful connect comes on the next
        // writable report.
    }
    if ((events & UV_WRITABLE) && self->writeArmed_) {
        self->writeArmed_ = false;
        self->UpdatePoll();
        self->DispatchEvent(FD_WRITE, 0);
        if (loop->Find(handle) != self) return;
    }
    // poll_ is checked again because OnSend may have closed or replaced the socket's poll.
    if ((events & UV_READABLE) && self->readArmed_ && self->poll_ == box) {
        // A listening socket keeps read interest, so OnAccept runs on every readable report while
        // connections are pending.
        if (self->selected_ & FD_ACCEPT) {
            self->OnAccept(0);
        } else {
            // Re-armed by the owner's next Receive.
            self->readArmed_ = false;
            self->UpdatePoll();
            self->DispatchEvent(FD_READ, 0);
        }
    }
}

void CqenWinSocket::DispatchEvent(int eventBit, int error) {
    switch (eventBit) {
        case FD_READ:
            OnReceive(error);
            break;
        case FD_WRITE:
            OnSend(error);
            break;
        case FD_ACCEPT:
            OnAccept(error);
            break;
        case FD_CONNECT:
            OnConnect(error);
            break;
        case FD_CLOSE:
            OnClose(error);
            break;
        default:
            break;
    }
}

void CqenWinSocket::ScheduleClose(int error) {
    // Only the first close is posted; later errors or end-of-stream are ignored until a new socket
    // is created or attached.
    if (closeScheduled_) return;
    closeScheduled_ = true;
    readArmed_ = writeArmed_ = false;
    UpdatePoll();
    // The error is packed above the low byte, e.g. error 5 posts FD_CLOSE | 0x500.
    if (loop_) loop_->Post(handle_, EventLoop::PostKind::SocketEvent, FD_CLOSE | (error << 8));
}

int CqenWinSocket::Receive(void* buffer, int length, int flags) {
    if (socket_ < 0) {
        SetLastSocketError(10038);
        return -1;
    }
    ssize_t r;
    do {
        r = ::recv(socket_, buffer, static_cast<size_t>(length), flags);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
        // Data arrived, so read interest is re-armed to report more.
        if (selected_ & FD_READ) {
            readArmed_ = true;
            UpdatePoll();
        }
        return static_cast<int>(r);
    }
    if (r == 0) {
        // A zero-length request also returns 0, so only a non-empty read that gets 0 bytes
        // schedules the close.
        if (length > 0 && (selected_ & FD_CLOSE)) ScheduleClose(0);
        return 0;
    }
    int err = RecordSocketErrno();
    // Would-block re-arms reading; any other error schedules a close when FD_CLOSE is selected.
    if (err == WSAEWOULDBLOCK) {
        if (selected_ & FD_READ) {
            readArmed_ = true;
            UpdatePoll();
        }
    } else if (selected_ & FD_CLOSE) {
        ScheduleClose(err);
    }
    return -1;
}

int CqenWinSocket::Send(const void* buffer, int length, int flags) {
    if (socket_ < 0) {
        SetLastSocketError(10038);
        return -1;
    }
    ssize_t r;
    do {
        // MSG_NOSIGNAL makes a send on a broken connection return an error instead of raising
        // SIGPIPE.
        r = ::send(socket_, buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r >= 0) return static_cast<int>(r);
    int err = RecordSocketErrno();
    // Only a blocked send arms write interest, and its FD_WRITE then tells the owner it may send
    // again.
    if (err == WSAEWOULDBLOCK && (selected_ & FD_WRITE)) {
        writeArmed_ = true;
        UpdatePoll();
    }
    return -1;
}

void CqenWinSocket::StartTimer(unsigned milliseconds, int id) {
    if (!loop_) return;
    // One libuv timer per id is reused, so starting a running id restarts it with the new period.
    uv_timer_t*& t = timers_[id];
    if (!t) {
        t = new uv_timer_t;
        uv_timer_init(loop_->Uv(), t);
        t->data = new TimerBox{loop_, handle_, id};
    }
    // The repeat equals the first delay, so the timer fires every milliseconds until stopped.
    uv_timer_start(t, &CqenWinSocket::OnUvTimer, milliseconds, milliseconds);
}

void CqenWinSocket::StopTimer(int id) {
    auto it = timers_.find(id);
    // A stopped timer keeps its handle until the destructor closes it.
    if (it != timers_.end()) uv_timer_stop(it->second);
}

void CqenWinSocket::OnUvTimer(uv_timer_t* timer) {
    auto* box = static_cast<TimerBox*>(timer->data);
    if (CqenWinSocket* self = box->loop->Find(box->handle)) self->OnTimer(box->id);
}

void CqenWinSocket::PostEvent(int eventBit) {
    // Delivery is deferred through the loop rather than made at once.
    if (loop_) loop_->Post(handle_, EventLoop::PostKind::SocketEvent, eventBit);
}

void CqenWinSocket::PostOwnerMessage(int value) {
    if (loop_) loop_->Post(handle_, EventLoop::PostKind::OwnerMessage, value);
}

}  // namespace qv
