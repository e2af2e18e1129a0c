// Seeded random and mutated input against a real server: whatever arrives,
// the server answers or closes that connection, never reads outside a buffer
// (the sanitizer build runs this too) and goes on serving others.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "OwnClient.h"
#include "RawClient.h"
#include "TestKeys.h"
#include "sshd/CqenSSHDCom.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

std::string RandomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// A plain (pre-key) packet around a payload.
std::string Packet(const std::string& payload) {
    size_t padding = 8 - ((5 + payload.size()) % 8);
    if (padding < 4) padding += 8;
    uint32_t len = static_cast<uint32_t>(1 + payload.size() + padding);
    std::string s;
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(len >> (8 * i)));
    s.push_back(static_cast<char>(padding));
    return s + payload + std::string(padding, '\0');
}

std::string ValidKexInitPayload() {
    PacketBuffer b;
    b.PutByte(20);
    const uint8_t cookie[16] = {};
    b.PutBytes(cookie, 16);
    for (const char* l : {"ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", "aes128-ctr", "aes128-ctr",
                          "hmac-sha1", "hmac-sha1", "none", "none", "", ""})
        b.PutCString(l);
    b.PutByte(0);
    b.PutInt(0);
    return std::string(b.View());
}

TEST(HostileInput, RandomAndMutatedPacketsNeverBreakTheServer) {
    EventLoop loop;
    auto* server = new CqenSSHDCom;
    test::LoadTestHostKey(*server);
    server->SetListenAddress("127.0.0.1");
    ASSERT_EQ(server->Start("0"), 0);
    std::mt19937 rng(20261215);
    const std::string kexinit = ValidKexInitPayload();
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        test::RawClient c(loop, server->Port());
        ASSERT_TRUE(c.WaitFor(24));
        std::string bytes = "SSH-2.0-Hostile\r\n";
        switch (round % 4) {
            case 0:  // random bytes where packets belong
                bytes += RandomBytes(rng, rng() % 2000);
                break;
            case 1: {  // a KEXINIT with bytes flipped, cut or lengths damaged
                std::string p = kexinit;
                for (int k = 0; k < 1 + static_cast<int>(rng() % 6); ++k)
                    p[rng() % p.size()] = static_cast<char>(rng());
                if (rng() % 3 == 0) p.resize(rng() % p.size());
                bytes += Packet(p);
                break;
            }
            case 2: {  // valid KEXINIT, then a damaged key exchange message
                bytes += Packet(kexinit);
                std::string msg = std::string(1, '\x1e') + RandomBytes(rng, rng() % 200);
                bytes += Packet(msg);
                break;
            }
            default: {  // any message number with random content, before keys
                std::string msg(1, static_cast<char>(rng() % 256));
                msg += RandomBytes(rng, rng() % 300);
                bytes += Packet(msg);
                break;
            }
        }
        c.Send(bytes);
        c.WaitFor(100000, 50ms);
    }
    // Still serving: a real handshake succeeds.
    test::OwnClient good(loop, server->Port());
    EXPECT_TRUE(good.Handshake());
    server->Release();
}

TEST(HostileInput, RandomMessagesAfterKeyExchange) {
    EventLoop loop;
    test::OpenServer server;
    std::mt19937 rng(4242);
    const uint8_t numbers[] = {1,  2,  4,  5,  20, 21, 30, 50, 60, 61, 80,
                               90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100};
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        test::OwnClient c(loop, server->Port());
        ASSERT_TRUE(c.Handshake());
        if (round % 2) {  // half of them authenticated first
            c.Begin(SSH_MSG_USERAUTH_REQUEST);
            c.Out().PutCString("u");
            c.Out().PutCString("ssh-connection");
            c.Out().PutCString("password");
            c.Out().PutBool(false);
            c.Out().PutCString("p");
            c.Send();
            ASSERT_EQ(c.Next(), SSH_MSG_USERAUTH_SUCCESS);
        }
        for (int k = 0; k < 20; ++k) {
            c.Begin(numbers[rng() % sizeof numbers]);
            // Small integers often, so that channel numbers hit real channels.
            for (int f = 0; f < static_cast<int>(rng() % 5); ++f) {
                if (rng() % 2)
                    c.Out().PutInt(rng() % 3);
                else
                    c.Out().PutString(RandomBytes(rng, rng() % 40));
            }
            c.Send();
        }
        c.Next(50ms);
    }
    test::OwnClient good(loop, server->Port());
    EXPECT_TRUE(good.Handshake());
}

}  // namespace
}  // namespace qv
