/*
 * Tests the SSH binary packet layer: the framing limits and the messages filtered out on receive,
 * the padding added on send, and an encrypted round trip with a MAC check. Frame and Plain build
 * raw packets by hand, and WireCapture collects what SendPacket writes. KeyedPair gives two layers
 * the same cipher and MAC state, so one can read what the other sends. Bytes go in through
 * AppendReceived, and NextPacket returns the message number, 0 when no packet is ready, or
 * kPacketError.
 */
#include "sshd/PacketLayer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/Cipher.h"
#include "crypto/CryptoTable.h"
#include "crypto/Mac.h"
#include "net/SocketCallback.h"

namespace qv {
namespace {

// Captures what the packet layer sends.
class WireCapture : public BufferedSocket {
  public:
    // Send appends all n bytes and reports every one as sent.
    std::string wire;
    int Send(const void* p, int n, int) override {
        wire.append(static_cast<const char*>(p), static_cast<size_t>(n));
        return n;
    }
};

// Writes packetLength as a 4-byte big-endian length, then the padding length byte, then the body
// as given, so a test can declare a length that disagrees with the body.
std::string Frame(uint32_t packetLength, uint8_t padding, const std::string& body) {
    std::string s;
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(packetLength >> (8 * i)));
    s.push_back(static_cast<char>(padding));
    s += body;
    return s;
}

// A plain packet with the given payload and padding.
std::string Plain(const std::string& payload, uint8_t padding) {
    // The packet length counts the padding length byte, the payload and the padding: "\x05xyz"
    // with padding 4 gives 1 + 4 + 4 = 9.
    return Frame(static_cast<uint32_t>(1 + payload.size() + padding), padding,
                 payload + std::string(padding, '\0'));
}

TEST(PacketLayer, FramingTable) {
    struct Case {
        const char* name;
        std::string bytes;
        int result;
    };
    // The shortest packet has room for padding only: its message number reads
    // as 0, which ends the pass like an incomplete packet.
    const std::string minimum = Frame(5, 4, std::string(4, '\0'));
    // The packet length is 1 + (1 + 262134) + 8 = 262144, the accepted upper limit, and the
    // message number is 0x32.
    const std::string largest = Plain(std::string(1, '\x32') + std::string(262144 - 10, 'x'), 8);
    // Plain("\x05xyz", 4) is 13 bytes, so the first 10 lack part of the body and give 0. The
    // IGNORE (2) and DEBUG (4) packets ahead of message 20 are consumed in the same call, which
    // returns 20. In the last case, padding 8 plus its length byte exceeds the packet length of 8.
    const Case cases[] = {
        {"length 4 refused", Frame(4, 4, std::string(4, '\0')), kPacketError},
        {"length 262145 refused", Frame(262145, 4, std::string(4, '\0')), kPacketError},
        {"length 5 accepted", minimum, 0},
        {"length 262144 accepted", largest, 0x32},
        {"padding 3 refused", Plain("\x05xyz", 3), kPacketError},
        {"incomplete packet waits", Plain("\x05xyz", 4).substr(0, 10), 0},
        {"ignore and debug swallowed",
         Plain("\x02", 4) + Plain(std::string("\x04\x01\0\0\0\x01m\0\0\0\0", 11), 4) +
             Plain("\x14", 4),
         20},
        {"padding longer than the packet refused", Frame(8, 8, std::string(8, '\x05')),
         kPacketError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh layer per case keeps leftover bytes and sequence numbers out of the next case.
        PacketLayer p;
        p.AppendReceived(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(p.NextPacket(), c.result);
    }
}

TEST(PacketLayer, AssemblesAPacketArrivingByteByByte) {
    PacketLayer p;
    const std::string pkt = Plain("\x05hello", 6);
    // Every byte but the last must give 0, since the packet is complete only with its final byte.
    for (size_t i = 0; i + 1 < pkt.size(); ++i) {
        p.AppendReceived(reinterpret_cast<const uint8_t*>(&pkt[i]), 1);
        ASSERT_EQ(p.NextPacket(), 0) << i;
    }
    p.AppendReceived(reinterpret_cast<const uint8_t*>(&pkt.back()), 1);
    uint32_t len = 0;
    // The reported length, 5, counts the payload after the message number, the same bytes that In
    // exposes.
    EXPECT_EQ(p.NextPacket(&len), 5);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(p.In().View(), "hello");
    EXPECT_EQ(p.ReceiveSequence(), 1u);
    // An IGNORE advances the sequence number but never reaches the caller.
    const std::string ignore = Plain("\x02junk", 4);
    p.AppendReceived(reinterpret_cast<const uint8_t*>(ignore.data()), ignore.size());
    // Gives 0 as for an incomplete packet, yet the sequence number has moved on.
    EXPECT_EQ(p.NextPacket(), 0);
    EXPECT_EQ(p.ReceiveSequence(), 2u);
}

TEST(PacketLayer, PaddingRules) {
    struct Case {
        std::string payload;  // message number included
        uint32_t padding;
    };
    // Payloads of 3, 2, 1 and 7 bytes plus the 5 header bytes make 8, 7, 6 and 12. The expected
    // paddings bring each to 16, the smallest multiple of 8 with at least 4 bytes of padding.
    const Case cases[] = {
        {"\x05xy", 8}, {"\x05x", 9}, {"\x05", 10}, {"\x05" + std::string(6, 'a'), 4}};
    for (const auto& c : cases) {
        PacketLayer p;
        WireCapture out;
        // BeginPacket takes the message number, and Out receives the rest of the payload.
        p.BeginPacket(static_cast<uint8_t>(c.payload[0]));
        p.Out().PutText(c.payload.substr(1));
        p.SendPacket(out);
        ASSERT_EQ(out.wire.size() % 8, 0u);
        EXPECT_EQ(static_cast<uint8_t>(out.wire[4]), c.padding) << c.payload.size();
        // wire[4] is the padding length byte.
        EXPECT_EQ(out.wire.substr(out.wire.size() - c.padding), std::string(c.padding, '\0'))
            << "padding before keys is zero";
    }
    // NEWKEYS carries random padding even before keys are in force.
    bool nonzero = false;
    // Up to 8 attempts are made, so one packet whose random padding happens to be all zero does
    // not fail the check.
    for (int attempt = 0; attempt < 8 && !nonzero; ++attempt) {
        PacketLayer p;
        WireCapture out;
        p.BeginPacket(21);
        p.SendPacket(out);
        // Starts at offset 6, past the length, the padding length byte and message number 21, so
        // only padding bytes are inspected.
        for (size_t i = 6; i < out.wire.size(); ++i) nonzero |= out.wire[i] != 0;
    }
    EXPECT_TRUE(nonzero);
}

// Two layers keyed alike: one sends, the other receives.
struct KeyedPair {
    PacketLayer tx, rx;
    // Both layers get the same 64-byte key and 32-byte IV for the cipher and MAC in each
    // direction, so tx's outgoing state matches rx's incoming state. The objects go into the
    // pending fields, then SwitchInKeys, SwitchOutKeys and SetKeysInForce are called in that
    // order.
    KeyedPair(const char* cipher, const char* mac) {
        // Runs before NewCipher and NewMac in every KeyedPair.
        InitCryptoLibrary();
        std::vector<uint8_t> key(64, 0x42), iv(32, 0x17);
        for (PacketLayer* p : {&tx, &rx}) {
            p->pendingCipherIn = NewCipher(cipher);
            p->pendingCipherOut = NewCipher(cipher);
            p->pendingMacIn = NewMac(mac);
            p->pendingMacOut = NewMac(mac);
            p->pendingCipherIn->SetKey(key.data());
            p->pendingCipherIn->SetIV(iv.data());
            p->pendingCipherOut->SetKey(key.data());
            p->pendingCipherOut->SetIV(iv.data());
            p->pendingMacIn->SetKey(key.data());
            p->pendingMacOut->SetKey(key.data());
            p->SwitchInKeys();
            p->SwitchOutKeys();
            p->SetKeysInForce();
        }
    }
};

TEST(PacketLayer, EncryptedRoundTripAndMacCheck) {
    // Covers all 9 pairs of these ciphers and MACs.
    for (const char* cipher : {"aes128-ctr", "aes256-cbc", "3des-cbc"}) {
        for (const char* mac : {"hmac-sha1", "hmac-sha2-512", "hmac-sha1-96"}) {
            SCOPED_TRACE(std::string(cipher) + " " + mac);
            KeyedPair k(cipher, mac);
            WireCapture out;
            // Three packets under one set of keys check that the cipher state and sequence numbers
            // carry over from packet to packet.
            for (int i = 0; i < 3; ++i) {
                k.tx.BeginPacket(94);
                k.tx.Out().PutString("payload " + std::to_string(i));
                k.tx.SendPacket(out);
            }
            // Deliver one byte at a time: each packet appears once its last MAC byte is there.
            int seen = 0;
            for (char c : out.wire) {
                k.rx.AppendReceived(reinterpret_cast<const uint8_t*>(&c), 1);
                int r = k.rx.NextPacket();
                ASSERT_NE(r, kPacketError);
                if (r) {
                    EXPECT_EQ(r, 94);
                    // GetString reads back the string that PutString wrote on the sending side.
                    EXPECT_EQ(k.rx.In().GetString().value(), "payload " + std::to_string(seen));
                    ++seen;
                }
            }
            EXPECT_EQ(seen, 3);
            EXPECT_EQ(k.rx.ReceiveSequence(), 3u);

            // A flipped MAC byte anywhere is refused before the sequence moves on.
            KeyedPair bad(cipher, mac);
            // A fresh pair makes the tampered packet number 0 on both sides.
            WireCapture one;
            bad.tx.BeginPacket(94);
            bad.tx.SendPacket(one);
            std::string tampered = one.wire;
            tampered.back() ^= 0x01;
            bad.rx.AppendReceived(reinterpret_cast<const uint8_t*>(tampered.data()),
                                  tampered.size());
            EXPECT_EQ(bad.rx.NextPacket(), kPacketError);
            EXPECT_EQ(bad.rx.ReceiveSequence(), 0u);
        }
    }
}

}  // namespace
}  // namespace qv
