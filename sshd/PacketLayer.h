// PacketLayer: frames, protects and sequences the SSH-2 binary packets of one
// connection (RFC 4253 section 6).
//
// Received bytes are appended to the input stream; NextPacket cuts one packet
// at a time, decrypting every byte exactly once and framing it in place, and
// leaves the payload behind the message number as the unread part of the
// current packet. Handlers build outgoing messages with BeginPacket and the
// writers on Out(), then SendPacket pads, MACs, encrypts and sends.
//
// The two process queues carry data between the connection thread and session
// worker threads; they are touched only under QueueLock().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "crypto/Cipher.h"
#include "crypto/KeyExchange.h"
#include "crypto/Mac.h"
#include "wire/PacketBuffer.h"

namespace qv {

class BufferedSocket;

constexpr uint32_t kMaxPacketLength = 0x40000;
// NextPacket result for a framing or MAC error.
constexpr int kPacketError = 255;

class PacketLayer {
  public:
    PacketLayer();
    ~PacketLayer();
    PacketLayer(const PacketLayer&) = delete;
    PacketLayer& operator=(const PacketLayer&) = delete;

    void AppendReceived(const uint8_t* bytes, size_t n) { input_.PutBytes(bytes, n); }
    // Message number of the next complete packet (IGNORE and DEBUG are
    // swallowed), 0 when none is complete, kPacketError on a framing or MAC
    // error. payloadLength (optional) receives the bytes behind the number.
    int NextPacket(uint32_t* payloadLength = nullptr);
    // The current packet: its unread part is the payload being handled.
    PacketBuffer& In() { return packet_; }

    void BeginPacket(uint8_t messageNumber);
    PacketBuffer& Out() { return outgoing_; }
    int SendPacket(BufferedSocket& socket);
    // Sends what waits in the wire output while the socket takes it.
    void FlushWire(BufferedSocket& socket);
    PacketBuffer& WireOutput() { return wire_; }

    // Algorithm state.
    bool KeysInForce() const { return keysInForce_; }
    void SetKeysInForce() { keysInForce_ = true; }
    cryptoSSH2& CipherIn() { return *cipherIn_; }
    cryptoSSH2& CipherOut() { return *cipherOut_; }
    cryptoMAC& MacIn() { return *macIn_; }
    cryptoMAC& MacOut() { return *macOut_; }
    std::unique_ptr<cryptoSSH2> pendingCipherIn, pendingCipherOut;
    std::unique_ptr<cryptoMAC> pendingMacIn, pendingMacOut;
    // The key exchange method of the first negotiation, kept for re-keys.
    std::unique_ptr<KeyAgreement> kex;
    // Pending objects of one direction become current; the old ones go.
    void SwitchInKeys();
    void SwitchOutKeys();

    uint32_t ReceiveSequence() const { return receiveSequence_; }
    uint32_t SendSequence() const { return sendSequence_; }

    // Process queues shared with session worker threads: lock before touching.
    std::mutex& QueueLock() { return queueLock_; }
    PacketBuffer& ProcessOutput() { return processOutput_; }
    PacketBuffer& ProcessInput() { return processInput_; }

  private:
    PacketBuffer input_;
    PacketBuffer wire_;
    PacketBuffer packet_;
    PacketBuffer outgoing_;
    PacketBuffer processOutput_;
    PacketBuffer processInput_;
    bool keysInForce_ = false;
    std::unique_ptr<cryptoSSH2> cipherIn_, cipherOut_;
    std::unique_ptr<cryptoMAC> macIn_, macOut_;
    uint32_t receiveSequence_ = 0;
    uint32_t sendSequence_ = 0;
    uint32_t pendingLength_ = 0;
    std::mutex queueLock_;
};

// Process-wide padding and cookie generator; not for key material.
int FastRandom();

}  // namespace qv
