/*
 * Holds the behaviour every channel type shares. OnReceive only tells the application how many
 * bytes wait in input and leaves them there for it to take. OnEof answers the client's end of
 * input: process-like channels get an exit status and a close, and a tunnel gets an EOF back.
 * TakeOver lets a specialised channel replace a plain one.
 */
#include "sshd/Channel.h"

#include "sshd/CSSHUser.h"
#include "sshd/CqenSSHDCom.h"

namespace qv {

CSSH2Channel::CSSH2Channel(CSSHUser* o) : owner(o) {}

CSSH2Channel::~CSSH2Channel() {
    if (owner && owner->Server()) owner->Server()->Trace("SSH2Channel::dtor\r\n");
}

// Only the numbers, remote window, service and command are copied; the caller sets input, local
// window and the pty flag itself.
void CSSH2Channel::TakeOver(const CSSH2Channel& old) {
    owner = old.owner;
    localId = old.localId;
    remoteId = old.remoteId;
    remoteWindow = old.remoteWindow;
    remoteMaxPacket = old.remoteMaxPacket;
    serviceType = old.serviceType;
    command = old.command;
}

void CSSH2Channel::OnReceive() {
    CqenSSHDCom* server = owner->Server();
    if (server && server->Events() && server->Events()->OnDataReceived)
        server->Events()->OnDataReceived(*server, *owner, static_cast<int>(localId),
                                         static_cast<int>(input.Length()));
}

void CSSH2Channel::OnEof() {
    // A channel that already said its last word does not close twice.
    if (closeSent) return;
    if (ptyRequested || serviceType == kServiceExec || serviceType == kServiceSubsystem ||
        serviceType == kServiceScp) {
        owner->SendExitStatus(owner->ExitCode(), remoteId);
        // closeSent is set before the close goes out, so a later CHANNEL_CLOSE from the client is
        // not answered with a second one.
        closeSent = true;
        owner->SendChannelClose(remoteId);
        if (owner->DisconnectReason() == 0) owner->SetDisconnectReason(11);
    } else if (serviceType == kServiceTunnel && !closeSent) {
        owner->SendChannelEof(remoteId);
    }
}

}  // namespace qv
