// A client made of the project's own packet layer and algorithm classes, for
// component tests that need message sequences no installed client sends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "RawClient.h"
#include "crypto/CryptoTable.h"
#include "crypto/HostKey.h"
#include "crypto/KeyExchange.h"
#include "crypto/WireBignum.h"
#include "net/EventLoop.h"
#include "net/SocketCallback.h"
#include "sshd/CSSHUser.h"
#include "sshd/KeyDerivation.h"
#include "sshd/PacketLayer.h"

namespace qv::test {

using namespace std::chrono_literals;

// Collects what the client's packet layer sends.
class Outbox : public BufferedSocket {
  public:
    // Everything PacketLayer::SendPacket writes accumulates here until Flush hands it to the
    // socket.
    std::string bytes;
    // Reports every byte as written, so the packet layer never has to deal with a partial send.
    int Send(const void* p, int n, int) override {
        bytes.append(static_cast<const char*>(p), static_cast<size_t>(n));
        return n;
    }
};

class OwnClient {
  public:
    OwnClient(EventLoop& loop, int port) : loop_(loop), raw_(loop, port) {}

    // A failed socket send is recorded as a test failure and returns before the buffer is cleared.
    void Flush() {
        ASSERT_TRUE(raw_.Send(out_.bytes));
        out_.bytes.clear();
    }
    // Sends the message built in Out() (after Begin).
    void Begin(uint8_t number) { layer_.BeginPacket(number); }
    PacketBuffer& Out() { return layer_.Out(); }
    PacketBuffer& In() { return layer_.In(); }
    // SendPacket frames the packet into out_, encrypting it once keys are in force, and Flush then
    // writes it to the socket.
    void Send() {
        layer_.SendPacket(out_);
        Flush();
    }
    // Identification, key exchange (ECDH P-256, aes128-ctr, hmac-sha2-256)
    // and the ssh-userauth service; false when any step fails.
    bool Handshake();
    // Holds the exchange hash of the first key exchange, filled in by Handshake.
    std::string sessionId;
    // Next message of the server, or -1 on a time-out.
    int Next(std::chrono::milliseconds timeout = 5s) {
        // A type of 0 means no whole packet is ready yet. So -1 is returned both on time-out and
        // when the stream ends without a packet.
        int type = 0;
        loop_.RunUntil(
            [&] {
                raw_.Pump();
                const std::string& r = raw_.Received();
                // Only bytes beyond fed_ are handed to the layer. Data is never fed twice, and the
                // identification line skipped by the caller never reaches the packet parser.
                if (fed_ < r.size()) {
                    layer_.AppendReceived(reinterpret_cast<const uint8_t*>(r.data()) + fed_,
                                          r.size() - fed_);
                    fed_ = r.size();
                }
                type = layer_.NextPacket();
                // Stops as soon as a packet is complete or the server has closed the stream.
                return type != 0 || raw_.Eof();
            },
            timeout);
        return type == 0 ? -1 : type;
    }

    EventLoop& loop_;
    RawClient raw_;
    PacketLayer layer_;
    Outbox out_;
    // Counts the bytes of raw_.Received() already passed to layer_. Callers set it past the
    // server's identification line before their first Next().
    size_t fed_ = 0;
};

// Runs the loop for up to 5 s until a line feed arrives, then returns the received bytes up to and
// including the first one. Returns an empty string when none came.
inline std::string Line(RawClient& c, EventLoop& loop) {
    loop.RunUntil(
        [&] {
            c.Pump();
            return c.Received().find('\n') != std::string::npos;
        },
        5s);
    size_t lf = c.Received().find('\n');
    return c.Received().substr(0, lf == std::string::npos ? 0 : lf + 1);
}

inline bool OwnClient::Handshake() {
    const std::string vs = Line(raw_, loop_);
    // Empty means the server sent no line within the wait.
    if (vs.empty()) return false;
    fed_ = vs.size();
    const std::string vc = "SSH-2.0-OwnClient_1.0";
    // The client's line is only stored, so it goes out in the same write as the KEXINIT packet.
    out_.bytes = vc + "\r\n";
    PacketBuffer body;
    const uint8_t cookie[16] = {};
    body.PutBytes(cookie, 16);
    for (const char* l : {"ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", "aes128-ctr", "aes128-ctr",
                          "hmac-sha2-256", "hmac-sha2-256", "none", "none", "", ""})
        body.PutCString(l);
    body.PutByte(0);
    body.PutInt(0);
    // ic is the KEXINIT payload without its type byte. The exchange-hash input below puts the
    // length and type byte back in front of it.
    const std::string ic(body.View());
    Begin(SSH_MSG_KEXINIT);
    Out().PutText(ic);
    Send();
    if (Next() != SSH_MSG_KEXINIT) return false;
    // The server's KEXINIT payload is copied now, before the buffer is read further or reused.
    const std::string is(In().View());
    std::unique_ptr<KeyAgreement> kex = NewKeyAgreement("ecdh-sha2-nistp256");
    if (!kex || kex->GenerateKey() != 0) return false;
    PacketBuffer mine;
    kex->PutServerValue(mine);
    Begin(SSH_MSG_KEXDH_INIT);
    Out().PutBytes(mine.Data(), mine.Length());
    Send();
    if (Next() != SSH_MSG_KEXDH_REPLY) return false;
    // The host key blob K_S is read first. ReadClientValue then reads the server's public value
    // the way a server reads a client's; the signature that follows is not checked here.
    const std::string ks(In().GetStringView());
    if (kex->ReadClientValue(In()) != 0) return false;
    BnPtr k(Crypto().BN_new());
    if (kex->ComputeSharedSecret(k.get()) != 0) return false;
    PacketBuffer h;
    h.PutString(vc);
    // The server's line is cut at its first CR or LF, because the hash takes identification
    // strings without the line end.
    h.PutString(vs.substr(0, vs.find_first_of("\r\n")));
    // The length is the payload size plus one for the message type byte.
    h.PutInt(static_cast<uint32_t>(ic.size() + 1));
    h.PutByte(SSH_MSG_KEXINIT);
    h.PutText(ic);
    h.PutInt(static_cast<uint32_t>(is.size() + 1));
    h.PutByte(SSH_MSG_KEXINIT);
    h.PutText(is);
    h.PutString(ks);
    // Order of the hash input: client value, server value, then the shared secret K as an mpint.
    h.PutBytes(mine.Data(), mine.Length());
    kex->PutClientValue(h);
    PutBignum2(h, k.get());
    uint8_t hash[kMaxDigestLength];
    size_t hlen = ComputeDigest(kex->ExchangeHash(), h.Data(), h.Length(), hash);
    sessionId.assign(reinterpret_cast<const char*>(hash), hlen);
    // The session id is the hash of this first exchange, so the same hash is passed both as H and
    // as the session id.
    KeyDeriver derive(kex->ExchangeHash(), k.get(), hash, hlen, hash, hlen);
    PacketLayer& p = layer_;
    p.pendingCipherOut = NewCipher("aes128-ctr");
    p.pendingCipherIn = NewCipher("aes128-ctr");
    p.pendingMacOut = NewMac("hmac-sha2-256");
    p.pendingMacIn = NewMac("hmac-sha2-256");
    // Derivation letters: A and B are the IVs, C and D the encryption keys, E and F the MAC keys,
    // each pair client-to-server first. 64 bytes are derived for each, more than aes128-ctr or
    // hmac-sha2-256 read.
    p.pendingCipherOut->SetIV(derive('A', 64).data());
    p.pendingCipherIn->SetIV(derive('B', 64).data());
    p.pendingCipherOut->SetKey(derive('C', 64).data());
    p.pendingCipherIn->SetKey(derive('D', 64).data());
    p.pendingMacOut->SetKey(derive('E', 64).data());
    p.pendingMacIn->SetKey(derive('F', 64).data());
    // NEWKEYS goes out under the old keys. Outgoing keys switch only after SendPacket, so the
    // service request that follows in the same buffer is already encrypted.
    Begin(SSH_MSG_NEWKEYS);
    p.SendPacket(out_);
    p.SwitchOutKeys();
    p.SetKeysInForce();
    Begin(SSH_MSG_SERVICE_REQUEST);
    Out().PutCString("ssh-userauth");
    Send();
    // The server's NEWKEYS still arrives in the clear. Incoming keys switch only after it has been
    // read.
    if (Next() != SSH_MSG_NEWKEYS) return false;
    p.SwitchInKeys();
    return Next() == SSH_MSG_SERVICE_ACCEPT;
}

}  // namespace qv::test
