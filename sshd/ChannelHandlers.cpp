// The connection protocol's messages (RFC 4254) on one connection: channel
// open, requests, data, windows, EOF and close, and the path of channel output
// back to the client.
#include <algorithm>

#include "sshd/CSSHUser.h"
#include "sshd/CqenSSHDCom.h"
#include "sshd/ErrorText.h"
#include "sshd/ScpChannel.h"
#include "sshd/SessionChannel.h"
#include "sshd/SftpChannel.h"

namespace qv {

namespace {
// Reason code sent in CHANNEL_OPEN_FAILURE for every open type other than "session".
constexpr uint32_t kOpenConnectFailed = 2;
// Disconnect reason recorded when a channel ends and no reason was set yet.
constexpr int kDisconnectByApplication = 11;
}  // namespace

// Linear search by the number this server gave the channel; null when no channel matches.
CSSH2Channel* CSSHUser::FindChannel(uint32_t localId) const {
    for (const auto& c : channels_)
        if (c->localId == localId) return c.get();
    return nullptr;
}

// Returns kErrInvalidArg for a negative or past-the-end index and leaves *type untouched.
int CSSHUser::ChannelType(int16_t index, int* type) const {
    if (index < 0 || static_cast<size_t>(index) >= channels_.size()) return kErrInvalidArg;
    *type = channels_[static_cast<size_t>(index)]->serviceType;
    return 0;
}

CSSH2Channel* CSSHUser::RecipientChannel() {
    uint32_t recipient = packets_->In().GetInt();
    CSSH2Channel* c = FindChannel(recipient);
    if (!c) SendChannelFailure(recipient);
    return c;
}

void CSSHUser::SendChannelFailure(uint32_t channelNumber) {
    packets_->BeginPacket(SSH_MSG_CHANNEL_FAILURE);
    packets_->Out().PutInt(channelNumber);
    packets_->SendPacket(*socket_);
}

// The request carries want-reply false, so the client sends nothing back. A negative code goes out
// as its 32-bit two's complement, so -1 becomes 0xFFFFFFFF.
void CSSHUser::SendExitStatus(int code, uint32_t remoteChannel) {
    if (!socket_) return;
    packets_->BeginPacket(SSH_MSG_CHANNEL_REQUEST);
    packets_->Out().PutInt(remoteChannel);
    packets_->Out().PutCString("exit-status");
    packets_->Out().PutBool(false);
    packets_->Out().PutInt(static_cast<uint32_t>(code));
    packets_->SendPacket(*socket_);
}

void CSSHUser::SendChannelClose(uint32_t remoteChannel) {
    if (!socket_) return;
    packets_->BeginPacket(SSH_MSG_CHANNEL_CLOSE);
    packets_->Out().PutInt(remoteChannel);
    packets_->SendPacket(*socket_);
}

void CSSHUser::SendChannelEof(uint32_t remoteChannel) {
    if (!socket_) return;
    packets_->BeginPacket(SSH_MSG_CHANNEL_EOF);
    packets_->Out().PutInt(remoteChannel);
    packets_->SendPacket(*socket_);
}

// Refills the client's view of the window to kInitialWindow by sending the bytes used since the
// last refill. For example, a window down to 91072 sends 131072 - 91072 = 40000 and resets
// localWindow to 131072.
void CSSHUser::SendWindowAdjust(CSSH2Channel& c) {
    packets_->BeginPacket(SSH_MSG_CHANNEL_WINDOW_ADJUST);
    packets_->Out().PutInt(c.remoteId);
    packets_->Out().PutInt(static_cast<uint32_t>(kInitialWindow - c.localWindow));
    packets_->SendPacket(*socket_);
    c.localWindow = kInitialWindow;
    c.windowAdjustDeferred = false;
}

// Looks the channel up by the client's number, not the local one, and queues the bytes even when
// nothing can go now. The return value reflects the window and socket before the flush, so 0 means
// the bytes were dropped only for an unknown channel.
int CSSHUser::SendChannelData(const uint8_t* bytes, size_t length, uint32_t remoteChannel) {
    CSSH2Channel* target = nullptr;
    for (const auto& c : channels_)
        if (c->remoteId == remoteChannel) {
            target = c.get();
            break;
        }
    if (!target) return 0;
    target->output.PutBytes(bytes, length);
    int open = target->remoteWindow > 0 && socket_ && socket_->CanSend();
    if (state_ > kStateNegotiating) SetState(kStateServerSending);
    FlushChannels();
    return open;
}

// Sends each channel's queued output in list order, in packets no larger than the client's max
// packet or its remaining window, until the socket stops taking data. With 50000 bytes queued, max
// packet 32768 and window 40000, it sends 32768 then 7232 and leaves 10000 queued with the window
// at 0.
void CSSHUser::FlushChannels() {
    if (!socket_) return;
    for (auto& c : channels_) {
        if (!socket_->CanSend()) break;
        while (c->remoteWindow > 0 && !c->output.Empty() && socket_->CanSend()) {
            uint32_t chunk = std::min<uint32_t>(c->output.Length(), c->remoteMaxPacket);
            chunk = static_cast<uint32_t>(std::min<int64_t>(chunk, c->remoteWindow));
            // A max packet of 0 gives a zero chunk; stopping here keeps the loop from spinning
            // without sending.
            if (chunk == 0) break;
            packets_->BeginPacket(SSH_MSG_CHANNEL_DATA);
            packets_->Out().PutInt(c->remoteId);
            packets_->Out().PutString(c->output.Data(), chunk);
            packets_->SendPacket(*socket_);
            bytesSent_ += chunk;
            c->remoteWindow -= chunk;
            c->output.Consume(chunk);
            // Bytes the kernel did not take wait in the wire output; stop
            // producing more packets until the socket drains.
            if (!packets_->WireOutput().Empty()) socket_->SetCanSend(false);
        }
        // Called for every channel the loop reaches, whether or not it sent anything, so a paused
        // producer can resume once its window has room.
        c->OnWindowOpened();
    }
}

// The text is queued by remote number like any other output. Only under the SSH2 protocol does the
// channel also get exit status -1 and a close, marked closeSent so it is not closed twice.
void CSSHUser::FailChannel(CSSH2Channel& c, const std::string& text) {
    SendChannelData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), c.remoteId);
    if (server_ && server_->Protocol() == kProtocolSSH2) {
        exitCode_ = -1;
        SendExitStatus(-1, c.remoteId);
        c.closeSent = true;
        SendChannelClose(c.remoteId);
    }
}

// Only "session" opens are accepted. The new channel takes the next local number and the client's
// window and max packet, and the confirmation announces kInitialWindow and kLocalMaxPacket for
// this side. Every other type is refused with reason 2 and an empty description and language.
int CSSHUser::ChannelOpen() {
    PacketBuffer& in = packets_->In();
    std::string type(in.GetStringView());
    uint32_t sender = in.GetInt();
    uint32_t window = in.GetInt();
    uint32_t maxPacket = in.GetInt();
    Trace("ChannelOpen::service request = %s\r\n", type.c_str());
    if (in.Ok() && type == "session") {
        auto c = std::make_unique<CSSH2Channel>(this);
        c->remoteWindow = window;
        c->remoteMaxPacket = maxPacket;
        // Local numbers count up from 0 for each connection and are not reused after a channel
        // closes.
        c->localId = nextChannelId_++;
        c->remoteId = sender;
        channels_.push_back(std::move(c));
        packets_->BeginPacket(SSH_MSG_CHANNEL_OPEN_CONFIRMATION);
        packets_->Out().PutInt(sender);
        packets_->Out().PutInt(channels_.back()->localId);
        packets_->Out().PutInt(kInitialWindow);
        packets_->Out().PutInt(kLocalMaxPacket);
        packets_->SendPacket(*socket_);
        return 1;
    }
    packets_->BeginPacket(SSH_MSG_CHANNEL_OPEN_FAILURE);
    packets_->Out().PutInt(sender);
    packets_->Out().PutInt(kOpenConnectFailed);
    packets_->Out().PutCString("");
    packets_->Out().PutCString("");
    packets_->SendPacket(*socket_);
    return 1;
}

// Opens this server makes itself (forwarded connections) are answered here;
// for anything else only an unknown number is answered.
int CSSHUser::ChannelOpenConfirmation() {
    RecipientChannel();
    return 1;
}

int CSSHUser::ChannelOpenFailure() {
    RecipientChannel();
    return 1;
}

// remoteWindow is 64-bit, so the sum cannot wrap before the clamp. An scp channel's OnReceive then
// runs, so it can produce more once room opens.
int CSSHUser::ChannelWindowAdjust() {
    PacketBuffer& in = packets_->In();
    CSSH2Channel* c = RecipientChannel();
    if (!c) return 1;
    uint32_t add = in.GetInt();
    // A window never grows past what a uint32 can say, however often a client
    // adds to it.
    c->remoteWindow = std::min<int64_t>(c->remoteWindow + add, 0xFFFFFFFFll);
    FlushChannels();
    if (c->serviceType == kServiceScp) c->OnReceive();
    return 1;
}

// Input is accepted only up to the remaining local window, and a window at or below zero keeps
// nothing. With localWindow 1000 and a 1500-byte packet, 1000 bytes are kept and the window drops
// to 0. That is below kLocalMaxPacket, so an adjust goes out at once or is owed until the channel
// wants input. bytesReceived_ still counts the full packet.
int CSSHUser::ChannelData() {
    PacketBuffer& in = packets_->In();
    CSSH2Channel* c = RecipientChannel();
    if (!c) return 1;
    std::string_view data = in.GetStringView();
    if (!in.Ok()) return 1;
    bytesReceived_ += data.size();
    // Bytes beyond the window the client was given are dropped: a client
    // that ignores the window cannot make the server buffer without bound.
    data = data.substr(0, static_cast<size_t>(std::max<int64_t>(c->localWindow, 0)));
    c->localWindow -= static_cast<int64_t>(data.size());
    c->input.PutBytes(data.data(), data.size());
    // DeliverChannelInput checks this flag before handing buffered input to the channels.
    channelDataPending_ = true;
    if (c->localWindow < kLocalMaxPacket) {
        if (c->WantsInput())
            SendWindowAdjust(*c);
        else
            c->windowAdjustDeferred = true;
    }
    return 1;
}

int CSSHUser::ChannelEof() {
    CSSH2Channel* c = RecipientChannel();
    if (!c) return 1;
    // A session with a running process hands the end of input to the process
    // (its exit status follows when it ends); everything else ends the channel.
    if (auto* session = dynamic_cast<CSSH2ChannelSession*>(c); session && session->Running()) {
        // Data that came before the EOF in the same read goes first.
        if (!c->input.Empty()) c->OnReceive();
        session->InputEnded();
    } else
        c->OnEof();
    return 1;
}

// The channel is taken out of the list before its destructor runs, so anything the destructor
// reaches sees the list without it. A pointer that is not listed is ignored.
void CSSHUser::RemoveChannel(CSSH2Channel* channel) {
    auto it = std::find_if(channels_.begin(), channels_.end(),
                           [&](const auto& c) { return c.get() == channel; });
    if (it == channels_.end()) return;
    std::unique_ptr<CSSH2Channel> doomed = std::move(*it);
    channels_.erase(it);
    doomed.reset();
}

// Each channel is unlisted first and destroyed when doomed leaves scope at the end of each pass.
void CSSHUser::DestroyChannels() {
    while (!channels_.empty()) {
        std::unique_ptr<CSSH2Channel> doomed = std::move(channels_.front());
        channels_.erase(channels_.begin());
    }
}

// Unlike the other handlers, this looks the channel up without RecipientChannel, so an unknown
// number gets no CHANNEL_FAILURE. This side's close is sent at most once, then the channel is
// destroyed.
int CSSHUser::ChannelClose() {
    uint32_t recipient = packets_->In().GetInt();
    CSSH2Channel* c = FindChannel(recipient);
    if (!c) return 1;
    if (!c->closeSent) {
        c->closeSent = true;
        SendChannelClose(c->remoteId);
    }
    if (disconnectReason_ == 0) disconnectReason_ = kDisconnectByApplication;
    RemoveChannel(c);
    return 1;
}

// Every global request is refused, and REQUEST_FAILURE goes out only when the client asked for a
// reply. The request name is read only to reach the want-reply flag.
int CSSHUser::GlobalRequest() {
    PacketBuffer& in = packets_->In();
    in.GetStringView();
    bool wantReply = in.GetBool();
    if (wantReply) {
        packets_->BeginPacket(SSH_MSG_REQUEST_FAILURE);
        packets_->SendPacket(*socket_);
    }
    return 1;
}

// Terminal requests update the connection's rows and columns. The client's exit-status and
// exit-signal are recorded without a reply. Shell, exec and subsystem pick the service and go on
// to StartService, and any other request fails.
int CSSHUser::ChannelRequest() {
    PacketBuffer& in = packets_->In();
    CSSH2Channel* c = RecipientChannel();
    if (!c) return 1;
    std::string name(in.GetStringView());
    bool wantReply = in.GetBool();
    if (!in.Ok()) return 1;
    Trace("ChannelRequest::request for %s\r\n", name.c_str());
    auto success = [&] {
        if (!wantReply) return;
        packets_->BeginPacket(SSH_MSG_CHANNEL_SUCCESS);
        packets_->Out().PutInt(c->remoteId);
        packets_->SendPacket(*socket_);
    };
    auto failure = [&] {
        if (wantReply) SendChannelFailure(c->remoteId);
    };

    if (name == "pty-req") {
        c->ptyRequested = true;
        in.GetStringView();
        // pty-req carries the terminal name first, then width and height in characters; the pixel
        // sizes and modes that follow are not read.
        uint32_t cols = in.GetInt(), rows = in.GetInt();
        if (in.Ok()) {
            terminalColumns_ = static_cast<int>(cols);
            terminalRows_ = static_cast<int>(rows);
        }
        success();
        return 1;
    }
    if (name == "window-change") {
        uint32_t cols = in.GetInt(), rows = in.GetInt();
        if (in.Ok()) {
            terminalColumns_ = static_cast<int>(cols);
            terminalRows_ = static_cast<int>(rows);
        }
        success();
        return 1;
    }
    if (name == "exit-status") {
        disconnectReason_ = static_cast<int>(in.GetInt());
        return 1;
    }
    if (name == "exit-signal") {
        std::string signal(in.GetStringView());
        bool core = in.GetBool();
        std::string message(in.GetStringView());
        exitSignal_ = signal + " " + (core ? "1 " : "0 ") + message;
        return 1;
    }

    std::string requestName = name;
    if (name == "shell") {
        c->serviceType = kServiceShell;
        c->command = server_->ShellCommand();
    } else if (name == "exec") {
        std::string cmd(in.GetStringView());
        if (!in.Ok()) {
            failure();
            return 1;
        }
        // An exec starting with "scp " becomes an scp service whose command is the text after the
        // spaces: "scp -t /tmp" gives command "-t /tmp" and request name "scp". A command of only
        // "scp" and spaces stays a plain exec.
        if (cmd.compare(0, 4, "scp ") == 0) {
            Trace("SCP command: %s\r\n", cmd.c_str());
            size_t start = cmd.find_first_not_of(' ', 4);
            if (start != std::string::npos) {
                c->serviceType = kServiceScp;
                c->command = cmd.substr(start);
                requestName = "scp";
            } else {
                c->serviceType = kServiceExec;
                c->command = cmd;
            }
        } else {
            c->serviceType = kServiceExec;
            c->command = cmd;
        }
    } else if (name == "subsystem") {
        std::string subsystem(in.GetStringView());
        // Only the sftp subsystem is served; any other name fails.
        if (!in.Ok() || subsystem != "sftp") {
            failure();
            return 1;
        }
        c->serviceType = kServiceSubsystem;
        c->command = "sftp";
    } else {
        if (wantReply && !c->closeSent) SendChannelFailure(c->remoteId);
        return 1;
    }
    StartService(c, requestName, wantReply);
    return 1;
}

// Lets the application rewrite or refuse the service, then swaps the plain channel for the class
// that serves it and starts that class. The caller's pointer is updated to the replacement,
// because the old channel is destroyed when its slot is overwritten.
void CSSHUser::StartService(CSSH2Channel*& c, const std::string& requestName, bool wantReply) {
    int allow = 1;
    int type = c->serviceType;
    std::string command = c->command;
    if (server_->Events() && server_->Events()->OnServiceRequest)
        server_->Events()->OnServiceRequest(*server_, *this, static_cast<int>(c->localId), type,
                                            command, allow);
    c->serviceType = type;
    c->command = command;
    // A refusal that asked for no reply closes the channel instead, so the client still learns the
    // service will not run.
    if (allow == 0) {
        if (wantReply) {
            SendChannelFailure(c->remoteId);
        } else {
            c->closeSent = true;
            SendChannelClose(c->remoteId);
        }
        return;
    }
    SetState(kStateIdle);
    // Tunnels and out-of-range types are never started here; kServiceNone passes this check and
    // keeps the plain channel.
    if (c->serviceType < 0 || c->serviceType > kServiceScp || c->serviceType == kServiceTunnel) {
        if (wantReply) SendChannelFailure(c->remoteId);
        return;
    }

    std::unique_ptr<CSSH2Channel> replacement;
    CSSH2ChannelSession* session = nullptr;
    switch (c->serviceType) {
        case kServiceShell:
        case kServiceExec: {
            auto s = std::make_unique<CSSH2ChannelSession>(this);
            session = s.get();
            replacement = std::move(s);
            break;
        }
        case kServiceSubsystem:
            if (c->command == "sftp") {
                replacement = std::make_unique<CSSH2ChannelSftp>(this);
            } else {
                // The application turned the subsystem into a command.
                auto s = std::make_unique<CSSH2ChannelSession>(this);
                session = s.get();
                replacement = std::move(s);
            }
            break;
        case kServiceScp:
            if (!CSSH2ChannelSCP::ArgumentsUsable(c->command)) {
                if (wantReply) SendChannelFailure(c->remoteId);
                return;
            }
            replacement = std::make_unique<CSSH2ChannelSCP>(this, c->command);
            break;
        default:
            break;
    }
    // The replacement inherits the identity and any input that arrived before the service started,
    // and it gets a fresh local window.
    if (replacement) {
        replacement->TakeOver(*c);
        replacement->ptyRequested = c->ptyRequested;
        replacement->localWindow = kInitialWindow;
        replacement->input.PutBytes(c->input.Data(), c->input.Length());
        for (auto& slot : channels_)
            if (slot.get() == c) {
                // Overwriting the slot destroys the old channel, so c is reset to the new one
                // before any further use.
                slot = std::move(replacement);
                c = slot.get();
                break;
            }
    }
    if (wantReply) {
        packets_->BeginPacket(SSH_MSG_CHANNEL_SUCCESS);
        packets_->Out().PutInt(c->remoteId);
        packets_->SendPacket(*socket_);
    }
    SendWindowAdjust(*c);
    if (session) session->Prepare();
    if (server_->Events() && server_->Events()->OnServiceStart)
        server_->Events()->OnServiceStart(*server_, *this, static_cast<int>(c->localId),
                                          c->serviceType, requestName);
    // scp is started only after the application has been told of the service start.
    if (auto* scp = dynamic_cast<CSSH2ChannelSCP*>(c)) scp->Start();
    if (c->serviceType == kServiceNone && !c->closeSent) {
        // The application withdrew the service: nothing will ever serve the
        // channel, so the client hears so instead of waiting for ever.
        SendExitStatus(1, c->remoteId);
        c->closeSent = true;
        SendChannelClose(c->remoteId);
    }
    SetState(kStateIdle);
}

// Walks the channels by index because a channel's OnReceive may remove channels or close the
// connection. The pending flag stays set while a channel still holds input afterwards, so later
// calls offer that input again. Once closing_ is set, the loop stops at once without touching
// anything more.
void CSSHUser::DeliverChannelInput() {
    if (!channelDataPending_) return;
    bool left = false;
    for (size_t i = 0; i < channels_.size(); ++i) {
        CSSH2Channel* c = channels_[i].get();
        if (c->input.Empty()) continue;
        Trace("OnReceive::Firing Receive Event for channel %d\r\n", static_cast<int>(i));
        c->OnReceive();
        if (closing_) return;
        // The slot check keeps the loop from reading a channel that OnReceive removed.
        if (i < channels_.size() && channels_[i].get() == c && !c->input.Empty()) left = true;
    }
    if (!left) channelDataPending_ = false;
}

// Runs on the connection thread for the local number a worker posted; a number whose channel is
// gone is ignored.
void CSSHUser::OnOwnerMessage(int localId) {
    if (CSSH2Channel* c = FindChannel(static_cast<uint32_t>(localId))) {
        c->RelayProcessOutput();
        // A channel that waited for room for client data sends its owed window.
        if (c->windowAdjustDeferred && c->WantsInput() && socket_) SendWindowAdjust(*c);
    }
}

// The channel argument is the local number. Returns 0 even when nothing could be sent right away,
// since the bytes wait in the channel's output.
int CSSHUser::SendData(const std::vector<uint8_t>& bytes, int16_t channel) {
    CSSH2Channel* c = FindChannel(static_cast<uint32_t>(channel));
    if (!c) return kErrInvalidServiceIndex;
    SetState(kStateClientSending);
    SendChannelData(bytes.data(), bytes.size(), c->remoteId);
    return 0;
}

void CSSHUser::SendString(const std::string& text, int16_t channel) {
    if (CSSH2Channel* c = FindChannel(static_cast<uint32_t>(channel)))
        SendChannelData(reinterpret_cast<const uint8_t*>(text.data()), text.size(), c->remoteId);
}

int CSSHUser::ReceiveData(int16_t channel, size_t maxLength, std::string& out) {
    CSSH2Channel* c = FindChannel(static_cast<uint32_t>(channel));
    if (!c) return kErrInvalidServiceIndex;
    // A maxLength of 0 takes everything buffered; otherwise at most maxLength bytes are taken and
    // consumed from input.
    size_t n = maxLength == 0 ? c->input.Length() : std::min<size_t>(maxLength, c->input.Length());
    out.assign(reinterpret_cast<const char*>(c->input.Data()), n);
    c->input.Consume(static_cast<uint32_t>(n));
    return 0;
}

}  // namespace qv
