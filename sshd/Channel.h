// CSSH2Channel: one channel of the SSH connection protocol (RFC 4254), and the
// base of the channel classes that serve a session, SFTP, scp or a tunnel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wire/CLineBuffer.h"
#include "wire/PacketBuffer.h"

namespace qv {

class CSSHUser;

enum ChannelServiceType : int {
    kServiceNone = 0,
    kServiceShell = 1,
    kServiceExec = 2,
    kServiceSubsystem = 3,
    kServiceTunnel = 4,
    kServiceScp = 5,
};

constexpr uint32_t kInitialWindow = 0x20000;   // announced and refilled to
constexpr uint32_t kLocalMaxPacket = 0x18000;  // announced; also the refill threshold
constexpr uint32_t kProcessChunk = 1024;       // process bytes moved per relay step
// Bytes waiting for the client (or for the process) above which the producer
// is paused, so that a slow reader cannot make the server buffer without end.
constexpr uint32_t kMaxQueued = 1 << 20;

class CSSH2Channel {
  public:
    explicit CSSH2Channel(CSSHUser* owner);
    virtual ~CSSH2Channel();
    CSSH2Channel(const CSSH2Channel&) = delete;
    CSSH2Channel& operator=(const CSSH2Channel&) = delete;

    // Consumes `input`. The base fires OnDataReceived and leaves it there.
    virtual void OnReceive();
    // The client sent CHANNEL_EOF.
    void OnEof();
    // Called on the connection thread when the relay of process output for
    // this channel is due (posted by worker threads).
    virtual void RelayProcessOutput() {}
    // False while the channel cannot take more client data; the window
    // adjust then waits until it can.
    virtual bool WantsInput() const { return true; }
    // A paused producer may go on: the client's window opened.
    virtual void OnWindowOpened() {}

    // Copies the identity of another channel (numbers, windows, service).
    void TakeOver(const CSSH2Channel& old);

    CSSHUser* owner;
    PacketBuffer input;
    uint32_t localId = 0;
    uint32_t remoteId = 0;
    int64_t localWindow = kInitialWindow;
    uint32_t localMaxPacket = kLocalMaxPacket;
    int64_t remoteWindow = 0;
    uint32_t remoteMaxPacket = 0;
    int serviceType = kServiceNone;
    std::string command;
    std::unique_ptr<CLineBuffer> lineEditor;
    bool ptyRequested = false;
    bool closeSent = false;
    int closeRetries = 0;
    // A window adjust is owed to the client once the channel wants input again.
    bool windowAdjustDeferred = false;
    PacketBuffer output;
};

}  // namespace qv
