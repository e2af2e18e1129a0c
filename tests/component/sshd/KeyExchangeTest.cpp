// Key exchange timing and refusals with the project's own client.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "OwnClient.h"
#include "TestKeys.h"
#include "sshd/CqenSSHDCom.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::OwnClient;

struct Server {
    EventLoop loop;
    CqenSSHDCom* server = new CqenSSHDCom;
    SSHDEvents events;
    int disconnected = 0;
    Server() {
        test::LoadTestHostKey(*server);
        events.OnDisconnected = [this](CqenSSHDCom&, CSSHUser&) { ++disconnected; };
        server->SetEvents(&events);
        server->SetListenAddress("127.0.0.1");
        EXPECT_EQ(server->Start("0"), 0);
    }
    // The events pointer is cleared before Release, so tearing down any live connection does not
    // report to a handler whose counter belongs to this struct.
    ~Server() {
        server->SetEvents(nullptr);
        server->Release();
    }
};

// Identification and KEXINIT of a client that offers DH group 1.
void StartDhExchange(OwnClient& c, EventLoop& loop) {
    // The server's identification line. fed_ is set to its length so that Next() hands only the
    // bytes after it to the packet layer.
    std::string vs = test::Line(c.raw_, loop);
    c.fed_ = vs.size();
    // Assigned rather than appended. The client's line then waits in out_ and leaves in the same
    // write as the KEXINIT packet that Send() flushes.
    c.out_.bytes = "SSH-2.0-OwnClient_1.0\r\n";
    PacketBuffer body;
    const uint8_t cookie[16] = {};
    body.PutBytes(cookie, 16);
    // Name-list order: key exchange, host key, cipher and MAC for each direction, compression,
    // then two empty language lists. Group 1 is the only key exchange offered, so the server has
    // to pick it.
    for (const char* l : {"diffie-hellman-group1-sha1", "ecdsa-sha2-nistp256", "aes128-ctr",
                          "aes128-ctr", "hmac-sha1", "hmac-sha1", "none", "none", "", ""})
        body.PutCString(l);
    // This is the first_kex_packet_follows flag, set to false, followed by the reserved uint32.
    body.PutByte(0);
    body.PutInt(0);
    c.Begin(SSH_MSG_KEXINIT);
    c.Out().PutBytes(body.Data(), body.Length());
    c.Send();
    ASSERT_EQ(c.Next(), SSH_MSG_KEXINIT);
}

TEST(KeyExchange, ServerNewKeysFollowsTheReplyAfterTheDelay) {
    Server s;
    OwnClient c(s.loop, s.server->Port());
    StartDhExchange(c, s.loop);
    // The client's public value comes from the same KeyAgreement class the server uses, written
    // through PutServerValue.
    std::unique_ptr<KeyAgreement> kex = NewKeyAgreement("diffie-hellman-group1-sha1");
    ASSERT_EQ(kex->GenerateKey(), 0);
    c.Begin(SSH_MSG_KEXDH_INIT);
    kex->PutServerValue(c.Out());
    c.Send();
    ASSERT_EQ(c.Next(), SSH_MSG_KEXDH_REPLY);
    // The timestamp is taken only after the reply, so the measured gap covers just the server's
    // wait before its own NEWKEYS.
    auto replied = std::chrono::steady_clock::now();
    // This client does not send NEWKEYS: the server's own comes after 1.3 s.
    ASSERT_EQ(c.Next(), SSH_MSG_NEWKEYS);
    auto waited = std::chrono::steady_clock::now() - replied;
    // The bound sits 100 ms below the 1.3 s stated above.
    EXPECT_GE(waited, 1200ms);
    CSSHUser* u = s.server->Connections()->At(0);
    EXPECT_TRUE(u->ServerNewKeysSent());
    EXPECT_EQ(u->SessionId().size(), 20u) << "SHA-1 exchange hash";
}

TEST(KeyExchange, RefusedExchanges) {
    struct Case {
        const char* name;
        std::function<void(OwnClient&)> send;
    };
    // Each case sends one bad message after the KEXINIT exchange, and every case must end in the
    // connection being closed.
    const Case cases[] = {
        {"e of 1",
         [](OwnClient& c) {
             c.Begin(SSH_MSG_KEXDH_INIT);
             // An mpint of length 1 holding the byte 1, so e = 1. The trace check below expects
             // the server's validity test on this value to fail.
             c.Out().PutInt(1);
             c.Out().PutByte(1);
             c.Send();
         }},
        {"e equal to zero length",
         [](OwnClient& c) {
             c.Begin(SSH_MSG_KEXDH_INIT);
             // A zero-length mpint, which encodes the value 0.
             c.Out().PutInt(0);
             c.Send();
         }},
        {"NEWKEYS before any key exchange",
         [](OwnClient& c) {
             c.Begin(SSH_MSG_NEWKEYS);
             c.Send();
         }},
        {"message 30 twice (no algorithms pending for the second)",
         [](OwnClient& c) {
             std::unique_ptr<KeyAgreement> kex = NewKeyAgreement("diffie-hellman-group1-sha1");
             ASSERT_EQ(kex->GenerateKey(), 0);
             // The same e is sent twice. The first is answered with a KEXDH_REPLY, and the second
             // arrives when no algorithms are pending.
             for (int i = 0; i < 2; ++i) {
                 c.Begin(SSH_MSG_KEXDH_INIT);
                 kex->PutServerValue(c.Out());
                 c.Send();
             }
             ASSERT_EQ(c.Next(), SSH_MSG_KEXDH_REPLY);
         }},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        Server s;
        // mkstemp creates the file and fills in the X's. Its descriptor is closed at once because
        // only the path is passed to the server.
        char path[] = "/tmp/qv-kex-trace-XXXXXX";
        close(mkstemp(path));
        s.server->SetTraceFile(path);
        OwnClient c(s.loop, s.server->Port());
        StartDhExchange(c, s.loop);
        t.send(c);
        // Closed without a disconnect message; the teardown fires its event.
        int next = c.Next();
        // The connection may close with nothing more sent. In the case whose first INIT was
        // answered, the server's delayed NEWKEYS may arrive before the close.
        EXPECT_TRUE(next == -1 || next == SSH_MSG_NEWKEYS) << next;
        EXPECT_TRUE(c.raw_.WaitForEof());
        // Each case has its own Server, so exactly one disconnect event is expected per case.
        EXPECT_TRUE(s.loop.RunUntil([&] { return s.disconnected == 1; }, 5s));
        std::ifstream in(path);
        std::stringstream trace;
        trace << in.rdbuf();
        unlink(path);
        // Only the e = 1 case checks the trace text.
        if (std::string(t.name) == "e of 1") {
            EXPECT_NE(trace.str().find("KexDHInit PubIsValid failed!\r\n"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace qv
