// A raw TCP client for driving a server on the test's own event loop: the
// client never blocks, and every wait runs the loop until a condition holds.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "net/EventLoop.h"

namespace qv::test {

class RawClient {
  public:
    // Connects without blocking the loop: the server keeps accepting while
    // the client waits for its connection to complete.
    RawClient(EventLoop& loop, int port) : loop_(loop) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            connected_ = true;
            return;
        }
        if (errno != EINPROGRESS) return;
        loop_.RunUntil(
            [&] {
                pollfd p{fd_, POLLOUT, 0};
                return ::poll(&p, 1, 0) == 1;
            },
            std::chrono::seconds(10));
        int err = -1;
        socklen_t len = sizeof err;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        connected_ = err == 0;
    }
    ~RawClient() { Close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool Send(const std::string& bytes) {
        size_t done = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
            ssize_t r = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (r > 0) {
                done += static_cast<size_t>(r);
            } else if (r < 0 && errno != EAGAIN) {
                return false;
            } else {
                loop_.RunFor(std::chrono::milliseconds(1));
            }
        }
        return done == bytes.size();
    }

    // Reads what is there; records end of stream.
    void Pump() {
        char buf[65536];
        for (;;) {
            ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
            if (r > 0) {
                received_.append(buf, static_cast<size_t>(r));
                continue;
            }
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) eof_ = true;
            return;
        }
    }

    // Runs the loop until at least n bytes arrived (or end of stream).
    bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return loop_.RunUntil(
                   [&] {
                       Pump();
                       return received_.size() >= n || eof_;
                   },
                   timeout) &&
               received_.size() >= n;
    }
    bool WaitForEof(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return loop_.RunUntil(
            [&] {
                Pump();
                return eof_;
            },
            timeout);
    }
    // True when the connection stays open (no end of stream) for the duration.
    bool StaysOpen(std::chrono::milliseconds duration) {
        auto deadline = std::chrono::steady_clock::now() + duration;
        loop_.RunUntil(
            [&] {
                Pump();
                return eof_ || std::chrono::steady_clock::now() >= deadline;
            },
            duration + std::chrono::seconds(1));
        return !eof_;
    }

    const std::string& Received() const { return received_; }
    bool Eof() const { return eof_; }

  private:
    EventLoop& loop_;
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string received_;
};

}  // namespace qv::test
