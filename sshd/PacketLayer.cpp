/*
 * Implements the packet layer declared with it. NextPacket decrypts the first block of input to
 * learn the length, waits for the rest, checks the MAC against the receive sequence number, strips
 * the framing, and skips IGNORE and DEBUG messages. SendPacket fills in the header that
 * BeginPacket reserved, pads to the block size, MACs with the send sequence number, encrypts into
 * the wire buffer and writes what the socket takes; FlushWire sends the rest later. Cipher and MAC
 * objects start default-constructed, are applied only once keysInForce_ is set, and are replaced
 * per direction by SwitchInKeys and SwitchOutKeys.
 */
#include "sshd/PacketLayer.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "net/SocketCallback.h"

namespace qv {

namespace {

// Milliseconds of the steady clock, truncated to 32 bits; used only to time reseeding.
uint32_t TickCount() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Tick of the last srand call and whether one happened, shared by every caller in the process.
uint32_t g_lastSeeding = 0;
bool g_seeded = false;

}  // namespace

int FastRandom() {
    uint32_t now = TickCount();
    // Reseeds on the first call and then whenever more than 3000 ms have passed. A later seed
    // mixes the generator's next output with the previous seeding tick. The first seed mixes the
    // process id, the tick and the wall-clock seconds.
    if (g_lastSeeding + 3000u < now || !g_seeded) {
        if (g_seeded)
            std::srand(static_cast<unsigned>(std::rand()) * g_lastSeeding);
        else
            std::srand(static_cast<unsigned>(getpid()) * now *
                       static_cast<unsigned>(std::time(nullptr)));
        g_seeded = true;
        g_lastSeeding = now;
    }
    // Keeps the low 15 bits, so the result is in 0..32767.
    return std::rand() & 0x7FFF;
}

// Both directions start with default-constructed cipher and MAC objects, which are applied only
// after SetKeysInForce.
PacketLayer::PacketLayer()
    : cipherIn_(std::make_unique<cryptoSSH2>()),
      cipherOut_(std::make_unique<cryptoSSH2>()),
      macIn_(std::make_unique<cryptoMAC>()),
      macOut_(std::make_unique<cryptoMAC>()) {}

PacketLayer::~PacketLayer() = default;

// Loops so that IGNORE and DEBUG packets are consumed without returning. A nonzero pendingLength_
// means the first block of the current packet is already in packet_ and gone from input_, so a
// later call resumes with the remainder.
int PacketLayer::NextPacket(uint32_t* payloadLength) {
    for (;;) {
        // Until keys are in force, framing uses 8-byte blocks and no MAC.
        const uint32_t bs = keysInForce_ ? cipherIn_->BlockSize() : 8;
        const uint32_t maclen = keysInForce_ ? macIn_->MacLength() : 0;
        if (pendingLength_ == 0) {
            // With less than one block buffered nothing is consumed, and 0 tells the caller to
            // wait for more bytes.
            if (input_.Length() < bs) return 0;
            packet_.Clear();
            uint8_t* first = packet_.Reserve(bs);
            // Only the first block is decrypted now, to read the length; the rest is decrypted
            // once it has all arrived, so each byte passes through the cipher once.
            if (keysInForce_)
                cipherIn_->Decrypt(first, input_.Data(), bs);
            else
                std::memcpy(first, input_.Data(), bs);
            uint32_t len = (uint32_t{first[0]} << 24) | (uint32_t{first[1]} << 16) |
                           (uint32_t{first[2]} << 8) | first[3];
            // Rejects a length too small for the padding-length byte plus four padding bytes, one
            // above kMaxPacketLength, and one shorter than the block already read. Example: with
            // 16-byte blocks, length 10 gives 14 bytes, fewer than the 16 already decrypted.
            if (len < 5 || len > kMaxPacketLength || len + 4 < bs) return kPacketError;
            // Ciphers transform whole blocks only.
            if (keysInForce_ && (len + 4) % bs != 0) return kPacketError;
            // Recording the length before consuming the block lets a call that returns 0 below
            // resume without that block.
            pendingLength_ = len;
            input_.Consume(bs);
        }
        // Bytes still due after the first block, with the 4-byte length field counted in the
        // total. Example: length 28 with 16-byte blocks leaves 28 + 4 - 16 = 16.
        const uint32_t rest = pendingLength_ + 4 - bs;
        // The remainder and the MAC must both be present before anything more is consumed, so a
        // partly arrived packet stays whole in input_.
        if (input_.Length() < rest + maclen) return 0;
        if (rest) {
            uint8_t* dst = packet_.Reserve(rest);
            if (keysInForce_)
                cipherIn_->Decrypt(dst, input_.Data(), rest);
            else
                std::memcpy(dst, input_.Data(), rest);
            input_.Consume(rest);
        }
        if (maclen) {
            // The MAC covers the whole decrypted packet, including the length and padding, keyed
            // to the receive sequence number, and is compared in constant time.
            const uint8_t* mac =
                macIn_->Compute(receiveSequence_, packet_.Data(), packet_.Length());
            if (!mac || !ConstantTimeEqual(mac, input_.Data(), maclen)) return kPacketError;
            input_.Consume(maclen);
        }
        // The counter advances for every packet that passed its MAC, IGNORE and DEBUG included,
        // and wraps as a uint32_t.
        ++receiveSequence_;
        const uint8_t padding = packet_.Data()[4];
        pendingLength_ = 0;
        // packet_ holds 4 length bytes, 1 padding-length byte, the payload and the padding. The
        // padding must be at least 4 bytes and must leave room for the message number.
        if (padding < 4 || padding + 1u > packet_.Length() - 4) return kPacketError;
        // Drops the length and padding-length bytes from the front and the padding from the end,
        // leaving the message number and then the payload.
        packet_.Consume(5);
        packet_.ConsumeEnd(padding);
        packet_.ResetStatus();
        const uint8_t number = packet_.GetByte();
        if (number == 2) continue;  // SSH_MSG_IGNORE
        if (number == 4) continue;  // SSH_MSG_DEBUG: always_display, message, language
        // The length excludes the message number just read.
        if (payloadLength) *payloadLength = packet_.Length();
        return number;
    }
}

// Reserves four length bytes and the padding-length byte ahead of the message number; SendPacket
// fills them in once the payload is complete.
void PacketLayer::BeginPacket(uint8_t messageNumber) {
    outgoing_.Clear();
    const uint8_t header[6] = {0, 0, 0, 0, 0, messageNumber};
    outgoing_.PutBytes(header, sizeof header);
}

int PacketLayer::SendPacket(BufferedSocket& socket) {
    const uint32_t bs = keysInForce_ ? cipherOut_->BlockSize() : 8;
    // Byte 5 is the message number written by BeginPacket.
    const uint8_t number = outgoing_.Data()[5];
    const uint32_t len = outgoing_.Length();
    // Padding brings the total, length field included, to a multiple of the block size, with at
    // least 4 bytes. Example: 8-byte blocks and 21 bytes give 3, which is raised to 11, for a
    // total of 32.
    uint32_t padding = bs - (len % bs);
    if (padding < 4) padding += bs;
    uint8_t* pad = outgoing_.Reserve(padding);
    // Padding is random once keys are in force, and also for message 21 before that; other
    // plaintext packets are zero-padded.
    if (keysInForce_ || number == 21) {
        // Each FastRandom call fills up to four padding bytes, lowest byte first.
        for (uint32_t i = 0; i < padding; i += 4) {
            int r = FastRandom();
            for (uint32_t k = 0; k < 4 && i + k < padding; ++k)
                pad[i + k] = static_cast<uint8_t>(r >> (8 * k));
        }
    } else {
        std::memset(pad, 0, padding);
    }
    uint8_t* p = outgoing_.Data();
    const uint32_t total = outgoing_.Length();
    // The length field counts everything behind itself: the padding-length byte, the payload and
    // the padding.
    const uint32_t packetLength = total - 4;
    p[0] = static_cast<uint8_t>(packetLength >> 24);
    p[1] = static_cast<uint8_t>(packetLength >> 16);
    p[2] = static_cast<uint8_t>(packetLength >> 8);
    p[3] = static_cast<uint8_t>(packetLength);
    p[4] = static_cast<uint8_t>(padding);

    const uint8_t* mac = nullptr;
    uint32_t maclen = 0;
    if (keysInForce_ && macOut_->MacLength() != 0) {
        // The MAC is computed over the plaintext before encryption, with the send sequence number,
        // and is appended unencrypted behind the ciphertext.
        mac = macOut_->Compute(sendSequence_, p, total);
        maclen = macOut_->MacLength();
    }
    // Output is appended to wire_ behind anything an earlier send left unsent, so stream order
    // holds.
    uint8_t* dst = wire_.Reserve(total);
    if (keysInForce_)
        cipherOut_->Encrypt(dst, p, total);
    else
        std::memcpy(dst, p, total);
    if (mac) wire_.PutBytes(mac, maclen);
    // Advances for every packet built, whether or not its bytes went out yet.
    ++sendSequence_;
    outgoing_.Clear();

    // Hands the kernel what it takes; the rest waits for the socket's next
    // write event (a send that would block arms it).
    int r = 0;
    while (!wire_.Empty()) {
        r = socket.Send(wire_.Data(), static_cast<int>(wire_.Length()), 0);
        if (r <= 0) {
            socket.SetCanSend(false);
            break;
        }
        wire_.Consume(static_cast<uint32_t>(r));
    }
    // Positive only when wire_ emptied completely; 0 or negative means bytes remain in wire_ for
    // FlushWire.
    return r;
}

// Unlike SendPacket, this does nothing while the socket is marked unable to send, and a refusal
// marks it again.
void PacketLayer::FlushWire(BufferedSocket& socket) {
    while (wire_.Length() > 0 && socket.CanSend()) {
        int r = socket.Send(wire_.Data(), static_cast<int>(wire_.Length()), 0);
        if (r < 1) {
            socket.SetCanSend(false);
            break;
        }
        wire_.Consume(static_cast<uint32_t>(r));
    }
}

// A direction without a pending object keeps its current one; the moved-from pending pointers are
// left empty.
void PacketLayer::SwitchInKeys() {
    if (pendingCipherIn) cipherIn_ = std::move(pendingCipherIn);
    if (pendingMacIn) macIn_ = std::move(pendingMacIn);
}

void PacketLayer::SwitchOutKeys() {
    if (pendingCipherOut) cipherOut_ = std::move(pendingCipherOut);
    if (pendingMacOut) macOut_ = std::move(pendingMacOut);
}

}  // namespace qv
