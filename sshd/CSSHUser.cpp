/*
 * Handles one client connection: it owns the socket and the packet layer, takes bytes in
 * OnReceive, runs the identification exchange, then feeds later bytes to packet dispatch and
 * channel delivery. It reports state changes and disconnection through the server's event
 * callbacks. A tick timer started at construction counts idle seconds for keep-alive and the idle
 * timeout. The object deletes itself in DestroyNow and OnClose, so any caller on those paths must
 * return without touching members.
 */
#include "sshd/CSSHUser.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "net/WinsockErrors.h"
#include "sshd/CqenSSHDCom.h"
#include "sshd/ErrorText.h"

extern char** environ;

namespace qv {

namespace {

// Local time as an automation date: days since 1899-12-30, fraction = time of day.
double NowAsAutomationDate() {
    // timegm applied to the local broken-down time yields seconds as if local time were UTC, so
    // dividing by 86400 gives the local day count since 1970. For 1970-01-02 06:00 local time:
    // days 1, fraction 0.25, result 25570.25.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Days from 1899-12-30 to 1970-01-01 are 25569.
    long days = static_cast<long>(timegm(&local) / 86400);
    double fraction = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
    return 25569.0 + static_cast<double>(days) + fraction;
}

// Ends each NAME=VALUE entry with CRLF; an empty environment, or one holding only a single CRLF,
// gives an empty string.
std::string ProcessEnvironment() {
    std::string env;
    for (char** e = environ; e && *e; ++e) {
        env += *e;
        env += "\r\n";
    }
    return env.size() > 2 ? env : std::string();
}

}  // namespace

CSSHUser::CSSHUser() {
    connectedSince_ = NowAsAutomationDate();
    packets_ = std::make_unique<PacketLayer>();
    // The socket receives `this` as its handler, and the tick timer starts right away.
    socket_ = std::make_unique<Socket>(this);
    socket_->StartTimer(1000, kTimerTick);
    environment_ = ProcessEnvironment();
}

CSSHUser::~CSSHUser() {
    // The socket goes first, then the channels, then the connection leaves the server's
    // collection; the password is wiped last.
    socket_.reset();
    DestroyChannels();
    if (server_ && server_->Connections()) server_->Connections()->Detach(this);
    SecureWipe(password_.data(), password_.size());
}

void CSSHUser::SetPassword(std::string v) {
    // The old password is wiped before the new value replaces it.
    SecureWipe(password_.data(), password_.size());
    password_ = std::move(v);
}

// Reports the connection's position in the server's collection, or kErrInvalidArg when it is not
// attached to one.
int CSSHUser::Index(int16_t* index) const {
    if (!server_ || !server_->Connections()) return kErrInvalidArg;
    int i = server_->Connections()->IndexOf(this);
    if (i < 0) return kErrInvalidArg;
    *index = static_cast<int16_t>(i);
    return 0;
}

void CSSHUser::Trace(const char* fmt, ...) {
    if (!server_ || !server_->Tracing()) return;
    va_list args;
    va_start(args, fmt);
    server_->TraceV(fmt, args);
    va_end(args);
}

void CSSHUser::SetState(int newState) {
    // The callback fires only on a real change and receives the new state and then the old one.
    if (newState == state_) return;
    int old = state_;
    state_ = newState;
    if (server_ && server_->Events() && server_->Events()->OnStateChanged)
        server_->Events()->OnStateChanged(*server_, *this, newState, old);
}

void CSSHUser::DestroyNow() {
    // Callers must return at once and touch no member afterwards.
    delete this;
}

void CSSHUser::PostClose() {
    // With a socket, the close is queued so that OnClose runs later; without one, the object is
    // deleted immediately.
    if (socket_)
        socket_->PostEvent(FD_CLOSE);
    else
        DestroyNow();
}

int CSSHUser::ExchangeIdentification(const uint8_t* bytes, int n) {
    if (n < 1) {
        socket_->CloseSocket();
        socket_->PostEvent(FD_CLOSE);
        return 0;
    }
    identificationBuffer_.PutBytes(bytes, static_cast<size_t>(n));
    // Caps the buffered bytes while no line end has arrived; going over the cap deletes the
    // connection.
    if (identificationBuffer_.Length() > kMaxIdentificationBuffer) {
        DestroyNow();
        return 0;
    }
    std::string_view buffered = identificationBuffer_.View();
    size_t lf = buffered.find('\n');
    if (lf == std::string_view::npos) return 0;

    std::string line(buffered.substr(0, lf));
    int major = 0, minor = 0;
    // For "SSH-2.0-Client\r\n" sscanf gives 2 and 0; a line yielding fewer than two numbers
    // deletes the connection.
    if (std::sscanf(line.c_str(), "SSH-%d.%d", &major, &minor) < 2) {
        DestroyNow();
        return 0;
    }
    std::string stored = line;
    while (!stored.empty() && (stored.back() == '\r' || stored.back() == '\n')) stored.pop_back();
    clientIdentification_ = stored;
    Trace("ExchangeIdentification::Remote version is %s\r\n", stored.c_str());

    // Accepts protocol version 2 and the compatibility version 1.99.
    if (!(major == 2 || (major == 1 && minor == 99))) {
        socket_->SendText("\n\nInvalid protocol version.\n");
        DestroyNow();
        return 0;
    }

    packets_ = std::make_unique<PacketLayer>();
    auto cutAtLineEnd = [](std::string_view s) { return s.substr(0, s.find_first_of("\r\n")); };
    exchangeHash_.Clear();
    // The exchange hash receives the client's identification line first, then the server's, both
    // without line ends.
    exchangeHash_.PutString(cutAtLineEnd(line));
    exchangeHash_.PutString(cutAtLineEnd(serverIdentification_));
    identified_ = true;
    // Only the line and its LF are consumed, so any bytes after it stay buffered for OnReceive.
    identificationBuffer_.Consume(static_cast<uint32_t>(lf + 1));
    return 1;
}

void CSSHUser::OnReceive(int error) {
    Trace("OnReceive::err = %d\r\n", error);
    idleSeconds_ = 0;
    // Until the first send completes, the read is re-posted instead of being processed.
    if (initialWritePending_) {
        socket_->PostEvent(FD_READ);
        return;
    }

    uint8_t data[kReceiveChunk];
    int n = socket_->Receive(data, sizeof data, 0);
    // A re-posted read event may find nothing; that is no end of stream.
    bool nothing = n < 0 && LastSocketError() == WSAEWOULDBLOCK;
    if (!nothing && server_ && server_->Protocol() == kProtocolSSH2) {
        if (state_ >= kStateIdle) SetState(kStateClientSending);
        const uint8_t* bytes = data;
        size_t count = n > 0 ? static_cast<size_t>(n) : 0;
        bool fromIdentification = false;
        if (!identified_) {
            Trace("OnReceive::Before ExchangeIdentification\r\n");
            // A return of 0 may mean the object was already deleted, so nothing else may run.
            if (!ExchangeIdentification(data, n)) return;
            SendKexInit();
            Trace("OnReceive::After ExchangeIdentification\r\n");
            // Bytes behind the identification line are this event's data.
            bytes = identificationBuffer_.Data();
            count = identificationBuffer_.Length();
            fromIdentification = true;
        }
        if (count > 0) {
            if (state_ < kStateNegotiating) SetState(kStateNegotiating);
            packets_->AppendReceived(bytes, count);
            // Cleared after the bytes were passed on, so they are not fed in again on the next
            // event.
            if (fromIdentification) identificationBuffer_.Clear();
            // A false result from dispatch ends handling without touching members.
            if (!DispatchPackets()) return;
        }
    }
    DeliverChannelInput();
    if (closing_) PostClose();
}

void CSSHUser::OnSend(int error) {
    Trace("OnSend::err = %d\r\n", error);
    // Wire output is flushed before channel data, and each step runs only while the socket still
    // accepts sends.
    if (socket_->CanSend()) packets_->FlushWire(*socket_);
    if (socket_->CanSend()) FlushChannels();
    initialWritePending_ = false;
}

// For SSH2, every channel gets a CHANNEL_CLOSE marked as sent. The socket is then closed and
// closing_ is set, so the next OnReceive posts the final close.
int CSSHUser::CloseConnection() {
    for (auto& c : channels_) {
        if (socket_ && server_ && server_->Protocol() == kProtocolSSH2) {
            c->closeSent = true;
            SendChannelClose(c->remoteId);
        } else if (socket_) {
            socket_->PostEvent(FD_CLOSE);
        }
    }
    if (socket_ && socket_->Handle() >= 0) {
        socket_->CloseSocket();
        socket_->PostEvent(FD_CLOSE);
    }
    closing_ = true;
    return 0;
}

void CSSHUser::OnClose(int error) {
    if (disconnectReason_ == 0) disconnectReason_ = 10;
    Trace("OnClose::err = %d\r\n", error);
    CqenSSHDCom* server = server_;
    // The socket and channels are released before the disconnect events fire.
    socket_.reset();
    DestroyChannels();
    CloseConnection();
    if (state_ != kStateDisconnected) SetState(kStateDisconnected);
    if (server && server->Events() && server->Events()->OnDisconnected)
        server->Events()->OnDisconnected(*server, *this);
    closing_ = false;
    // The connection ends whatever its reference count; the destructor takes
    // it out of the server's collection, whose reference goes with it.
    delete this;
}

void CSSHUser::OnTimer(int id) {
    if (!server_) return;
    // The new-keys timer fires once: it is stopped first, and the keys are sent only if that has
    // not happened yet.
    if (id == kTimerNewKeys) {
        socket_->StopTimer(kTimerNewKeys);
        if (!serverNewKeysSent_) SendNewKeys();
        return;
    }
    ++idleSeconds_;
    // With an interval of 30, an SSH_MSG_IGNORE is sent on the 30th idle tick. The idle count is
    // reset only if the output drained, otherwise the count runs on toward the timeout.
    if (server_->Protocol() == kProtocolSSH2 && server_->KeepAliveInterval() == idleSeconds_ &&
        state_ >= kStateIdle) {
        packets_->BeginPacket(SSH_MSG_IGNORE);
        packets_->SendPacket(*socket_);
        if (packets_->WireOutput().Empty()) idleSeconds_ = 0;
    }
    uint16_t idle = server_->IdleTimeout();
    // An IdleTimeout of 60 closes the connection on the 61st idle tick; 0 disables the timeout.
    if (idle != 0 && idleSeconds_ > idle) {
        socket_->StopTimer(kTimerTick);
        CloseConnection();
    }
}

void CSSHUser::SendDisconnectMessage(int reason, const char* message) {
    packets_->BeginPacket(SSH_MSG_DISCONNECT);
    packets_->Out().PutInt(static_cast<uint32_t>(reason));
    packets_->Out().PutCString(message);
    // The message carries the reason code, the description and an empty language tag.
    packets_->Out().PutCString("");
    packets_->SendPacket(*socket_);
}

int CSSHUser::SendDisconnect(const char* message) {
    // Sends a protocol-error disconnect, then queues the close; the caller gets 0.
    SendDisconnectMessage(kDisconnectProtocolError, message);
    PostClose();
    return 0;
}

}  // namespace qv
