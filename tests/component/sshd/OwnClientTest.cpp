// Key exchanges and ciphers that no installed client offers (cast128-cbc,
// the rijndael names, MAC "none"), driven by a client made of the project's
// own packet layer and algorithm classes against a real server.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "OwnClient.h"
#include "RawClient.h"
#include "TestKeys.h"
#include "crypto/CryptoTable.h"
#include "crypto/HostKey.h"
#include "crypto/KeyExchange.h"
#include "crypto/WireBignum.h"
#include "net/EventLoop.h"
#include "net/SocketCallback.h"
#include "sshd/CSSHUser.h"
#include "sshd/CqenSSHDCom.h"
#include "sshd/KeyDerivation.h"
#include "sshd/PacketLayer.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// One server handles every case in turn. Each case connects a fresh client, offers a single key
// exchange, cipher and MAC, verifies the host signature over the exchange hash, and gets the
// service accepted. It then waits for the server to drop the connection before the next case.
TEST(OwnClient, KeyExchangeAndServiceWithEveryCipherClass) {
    struct Case {
        const char* kex;
        const char* cipher;
        const char* mac;
    };
    const Case cases[] = {
        {"ecdh-sha2-nistp256", "cast128-cbc", "hmac-sha1"},
        {"ecdh-sha2-nistp384", "rijndael-cbc@lysator.liu.se", "hmac-md5"},
        {"diffie-hellman-group1-sha1", "blowfish-cbc", "none"},
        {"diffie-hellman-group14-sha1", "rijndael192-cbc", "hmac-sha1-96"},
        {"ecdh-sha2-nistp521", "rijndael128-cbc", "hmac-sha2-512"},
    };
    // Sets up the crypto library before any algorithm object is made.
    InitCryptoLibrary();
    EventLoop loop;
    auto* server = new CqenSSHDCom;
    test::LoadTestHostKey(*server);
    server->SetListenAddress("127.0.0.1");
    ASSERT_EQ(server->Start("0"), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kex) + " " + c.cipher + " " + c.mac);
        test::OwnClient client(loop, server->Port());
        const std::string vs = test::Line(client.raw_, loop);
        // The exact line is asserted because it goes into the exchange hash below.
        ASSERT_EQ(vs, "SSH-2.0-Qenworth 2.4.3\r\n");
        // Skips the identification line so that only packets reach the packet layer.
        client.fed_ = vs.size();
        const std::string vc = "SSH-2.0-OwnClient_1.0";
        client.out_.bytes = vc + "\r\n";

        PacketBuffer body;
        const uint8_t cookie[16] = {1, 2, 3};
        body.PutBytes(cookie, 16);
        // Each algorithm is the only entry in its lists, so the server can only negotiate that
        // triple.
        for (const char* l : {c.kex, "ecdsa-sha2-nistp256", c.cipher, c.cipher, c.mac, c.mac,
                              "none", "none", "", ""})
            body.PutCString(l);
        body.PutByte(0);
        body.PutInt(0);
        const std::string ic(body.View());
        client.layer_.BeginPacket(SSH_MSG_KEXINIT);
        client.layer_.Out().PutText(ic);
        client.layer_.SendPacket(client.out_);
        client.Flush();

        ASSERT_EQ(client.Next(), SSH_MSG_KEXINIT);
        // The server's KEXINIT payload without its type byte, kept for the hash input.
        const std::string is(client.layer_.In().View());

        std::unique_ptr<KeyAgreement> kex = NewKeyAgreement(c.kex);
        ASSERT_TRUE(kex);
        ASSERT_EQ(kex->GenerateKey(), 0);
        PacketBuffer mine;
        kex->PutServerValue(mine);  // our public value, as the client's e / Q_C
        client.layer_.BeginPacket(SSH_MSG_KEXDH_INIT);
        client.layer_.Out().PutBytes(mine.Data(), mine.Length());
        client.layer_.SendPacket(client.out_);
        client.Flush();

        ASSERT_EQ(client.Next(), SSH_MSG_KEXDH_REPLY);
        PacketBuffer& reply = client.layer_.In();
        const std::string ks(reply.GetStringView());
        // The server's value is read the way a server reads a client's.
        ASSERT_EQ(kex->ReadClientValue(reply), 0);
        // The signature over the exchange hash follows the server's value in the reply.
        const std::string sig(reply.GetStringView());
        // Confirms that no read ran past the end of the reply.
        ASSERT_TRUE(reply.Ok());
        BnPtr k(Crypto().BN_new());
        ASSERT_EQ(kex->ComputeSharedSecret(k.get()), 0);

        PacketBuffer hashInput;
        hashInput.PutString(vc);
        // Drops the trailing CR LF, which is safe because the line was asserted to end with them.
        hashInput.PutString(vs.substr(0, vs.size() - 2));
        // The length is the payload plus one for the type byte.
        hashInput.PutInt(static_cast<uint32_t>(ic.size() + 1));
        hashInput.PutByte(SSH_MSG_KEXINIT);
        hashInput.PutText(ic);
        hashInput.PutInt(static_cast<uint32_t>(is.size() + 1));
        hashInput.PutByte(SSH_MSG_KEXINIT);
        hashInput.PutText(is);
        hashInput.PutString(ks);
        hashInput.PutBytes(mine.Data(), mine.Length());
        kex->PutClientValue(hashInput);  // the server's value
        // The shared secret K is appended as an mpint.
        PutBignum2(hashInput, k.get());
        uint8_t h[kMaxDigestLength];
        size_t hlen = ComputeDigest(kex->ExchangeHash(), hashInput.Data(), hashInput.Length(), h);
        ASSERT_GT(hlen, 0u);
        // The host key type is fixed because ecdsa-sha2-nistp256 is the only host key algorithm
        // offered.
        auto verifier = NewPublicKeyVerifier(
            "ecdsa-sha2-nistp256",
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ks.data()), ks.size()));
        ASSERT_TRUE(verifier);
        EXPECT_EQ(
            verifier->Verify(reinterpret_cast<const uint8_t*>(sig.data()), sig.size(), h, hlen), 1)
            << "the host key signed the exchange hash both sides computed";

        // For the first exchange the session id equals H, so H is passed twice.
        KeyDeriver derive(kex->ExchangeHash(), k.get(), h, hlen, h, hlen);
        PacketLayer& p = client.layer_;
        p.pendingCipherOut = NewCipher(c.cipher);
        p.pendingCipherIn = NewCipher(c.cipher);
        p.pendingMacOut = NewMac(c.mac);
        p.pendingMacIn = NewMac(c.mac);
        // Only the outgoing objects are checked, because the incoming ones come from the same
        // names.
        ASSERT_TRUE(p.pendingCipherOut && p.pendingMacOut);
        // One length, long enough for every algorithm in the table, is used for all six derived
        // values. Each SetIV and SetKey reads only what its algorithm uses.
        const size_t l = 128;
        p.pendingCipherOut->SetIV(derive('A', l).data());
        p.pendingCipherIn->SetIV(derive('B', l).data());
        p.pendingCipherOut->SetKey(derive('C', l).data());
        p.pendingCipherIn->SetKey(derive('D', l).data());
        p.pendingMacOut->SetKey(derive('E', l).data());
        p.pendingMacIn->SetKey(derive('F', l).data());

        p.BeginPacket(SSH_MSG_NEWKEYS);
        p.SendPacket(client.out_);
        // Outgoing keys switch after NEWKEYS has been framed, so NEWKEYS itself stays in the
        // clear.
        p.SwitchOutKeys();
        p.SetKeysInForce();
        // The request goes out encrypted with the new keys in the same burst.
        p.BeginPacket(SSH_MSG_SERVICE_REQUEST);
        p.Out().PutCString("ssh-userauth");
        p.SendPacket(client.out_);
        client.Flush();

        // The server's NEWKEYS still comes under the old (plain) keys.
        PacketLayer& in = client.layer_;
        ASSERT_EQ(client.Next(), SSH_MSG_NEWKEYS);
        // Switching here, after the server's NEWKEYS, lets the following SERVICE_ACCEPT be
        // decrypted.
        in.SwitchInKeys();
        ASSERT_EQ(client.Next(), SSH_MSG_SERVICE_ACCEPT);
        // The accept message carries back the requested service name.
        EXPECT_EQ(in.In().GetStringView(), "ssh-userauth");

        ASSERT_EQ(server->Connections()->Size(), 1u);
        CSSHUser* u = server->Connections()->At(0);
        // Confirms the server side agreed: its incoming cipher and outgoing MAC carry the names
        // offered.
        EXPECT_STREQ(u->Packets().CipherIn().Name(), c.cipher);
        EXPECT_STREQ(u->Packets().MacOut().Name(), c.mac);
        client.raw_.Close();
        // Waiting for the server to drop the connection keeps one connection per case, so At(0)
        // always belongs to the current client.
        loop.RunUntil([&] { return server->Connections()->Size() == 0; }, 5s);
    }
    server->Release();
}

}  // namespace
}  // namespace qv
