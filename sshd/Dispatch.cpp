// The message dispatcher of a connection: one table row per SSH message
// number, read by the receive loop.
#include <array>

#include "sshd/CSSHUser.h"
#include "sshd/CqenSSHDCom.h"

namespace qv {

// Builds the 256-row table once, on the first call, and returns a pointer to its first row so that
// a message number indexes it directly.
const CSSHUser::DispatchRow* CSSHUser::DispatchTable() {
    static const auto table = [] {
        // Value-initialised rows have no name, no handler and needsAuth false, which the receive
        // loop treats as an unregistered message number.
        std::array<DispatchRow, 256> t{};
        t[SSH_MSG_DISCONNECT] = {"Disconnect", false, &CSSHUser::Disconnect};
        t[SSH_MSG_SERVICE_REQUEST] = {"ServiceRequest", false, &CSSHUser::ServiceRequest};
        t[SSH_MSG_KEXINIT] = {"KexInit", false, &CSSHUser::KexInit};
        t[SSH_MSG_NEWKEYS] = {"NewKeys", false, &CSSHUser::NewKeys};
        t[SSH_MSG_KEXDH_INIT] = {"KexDHInit", false, &CSSHUser::KexDHInit};
        t[SSH_MSG_USERAUTH_REQUEST] = {"UserAuthRequest", false, &CSSHUser::UserAuthRequest};
        t[SSH_MSG_USERAUTH_INFO_RESPONSE] = {"UserAuthInfoResponse", false,
                                             &CSSHUser::UserAuthInfoResponse};
        t[SSH_MSG_GLOBAL_REQUEST] = {"GlobalRequest", true, &CSSHUser::GlobalRequest};
        t[SSH_MSG_CHANNEL_OPEN] = {"ChannelOpen", true, &CSSHUser::ChannelOpen};
        t[SSH_MSG_CHANNEL_OPEN_CONFIRMATION] = {"ChannelOpenConfirmation", false,
                                                &CSSHUser::ChannelOpenConfirmation};
        t[SSH_MSG_CHANNEL_OPEN_FAILURE] = {"ChannelOpenFailure", false,
                                           &CSSHUser::ChannelOpenFailure};
        t[SSH_MSG_CHANNEL_WINDOW_ADJUST] = {"ChannelWindowAdjust", false,
                                            &CSSHUser::ChannelWindowAdjust};
        t[SSH_MSG_CHANNEL_DATA] = {"ChannelData", true, &CSSHUser::ChannelData};
        t[SSH_MSG_CHANNEL_EOF] = {"ChannelEof", false, &CSSHUser::ChannelEof};
        t[SSH_MSG_CHANNEL_CLOSE] = {"ChannelClose", false, &CSSHUser::ChannelClose};
        t[SSH_MSG_CHANNEL_REQUEST] = {"ChannelRequest", true, &CSSHUser::ChannelRequest};
        // Authentication replies a client has no business sending, and
        // extended data and request answers from the client: ignored.
        for (int n : {60, 63, 64, 65, 66, 95, 99, 100}) t[n] = {nullptr, false, &CSSHUser::Ignore};
        return t;
    }();
    return table.data();
}

// Handler for the numbers registered as ignored: it reads nothing and returns 1, so the receive
// loop carries on.
int CSSHUser::Ignore() {
    return 1;
}

int CSSHUser::Disconnect() {
    PacketBuffer& in = packets_->In();
    // Stores the reason code and, when present, the description string; returning 1 keeps the loop
    // reading any packets still waiting.
    disconnectReason_ = static_cast<int>(in.GetInt());
    if (auto text = in.GetString()) disconnectMessage_ = *text;
    return 1;
}

// Drains every complete packet. It returns 1 once no packet is waiting, and 0 after a fatal packet
// error, a handler's 0, or the disconnect sent for an unauthenticated request.
int CSSHUser::DispatchPackets() {
    const DispatchRow* table = DispatchTable();
    for (;;) {
        int type = packets_->NextPacket();
        Trace("OnReceive::packet type = %d\r\n", type);
        if (type == 0) return 1;
        // The socket is closed and an FD_CLOSE event is posted, so the close handling runs through
        // the normal event path.
        if (type == kPacketError) {
            Trace("OnReceive::packet type 255 - serious error\r\n");
            socket_->CloseSocket();
            socket_->PostEvent(FD_CLOSE);
            return 0;
        }
        const DispatchRow& row = table[type];
        // A number with neither a name nor a handler is traced and skipped, and the connection
        // stays up.
        if (!row.handler && !row.name) {
            Trace("OnReceive::ERROR: PACKET TYPE NOT IMPLEMENTED\r\n");
            continue;
        }
        // Only GlobalRequest, ChannelOpen, ChannelData and ChannelRequest carry this flag. Before
        // authentication they end the session with a disconnect, whose result is returned.
        if (row.needsAuth && !authenticated_) return SendDisconnect("Not authenticated.");
        if (!row.handler) {
            // A message of the protocol whose handling this server does not offer.
            Trace("OnReceive::ERROR: PACKET TYPE NOT IMPLEMENTED\r\n");
            continue;
        }
        // The ignored numbers have no name, so they pass through without start and end trace
        // lines.
        if (row.name) Trace("OnReceive::%s start\r\n", row.name);
        // Member-function pointer call on this connection; a handler's 0 stops the loop at once.
        if (!(this->*row.handler)()) return 0;
        if (row.name) Trace("OnReceive::%s end\r\n", row.name);
    }
}

}  // namespace qv
