/*
 * Tests the algorithm negotiation helpers: the server's advertised lists built from its keys and
 * cipher setting, the layout of the KEXINIT body it sends, and the choice of algorithms from a
 * client's KEXINIT payload. Payload builds a client payload from a ClientLists record, so each
 * case overrides only the lists it is about, and EcServer supplies a server with a 256-bit EC key.
 * ChooseAlgorithms takes that payload, a server input and a kex name kept from an earlier
 * negotiation. Its result fields are compared only when it reports success.
 */
#include "sshd/Negotiation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// Each list holds a single name by default, and cases override just the fields under test.
struct ClientLists {
    std::string kex = "ecdh-sha2-nistp256";
    std::string hostKey = "ecdsa-sha2-nistp256";
    std::string cipherIn = "aes128-ctr", cipherOut = "aes128-ctr";
    std::string macIn = "hmac-sha2-256", macOut = "hmac-sha2-256";
    // Written as the first_kex_packet_follows byte; the dss-only case sets it so that the wrong
    // guess is flagged.
    bool follows = false;
};

// Builds the SSH KEXINIT payload without its message number: a 16-byte zero cookie, ten
// name-lists, the follows flag and a zero 32-bit reserved field. The six ClientLists fields fill
// the kex, host key, cipher and MAC slots in that order, compression is "none" in both directions
// and the two language lists are empty.
std::string Payload(const ClientLists& c) {
    PacketBuffer b;
    const uint8_t cookie[16] = {};
    b.PutBytes(cookie, 16);
    for (const std::string* l :
         {&c.kex, &c.hostKey, &c.cipherIn, &c.cipherOut, &c.macIn, &c.macOut})
        b.PutString(*l);
    b.PutString("none");
    b.PutString("none");
    b.PutString("");
    b.PutString("");
    b.PutByte(c.follows ? 1 : 0);
    b.PutInt(0);
    // Nothing has been consumed, so View returns the whole payload.
    return std::string(b.View());
}

// Of the key fields only ecKeyBits is set, so the advertised host key list is
// "ecdsa-sha2-nistp256" alone, as KexInitBodyLayout checks.
NegotiationInput EcServer(int setting = 0, bool fips = false) {
    NegotiationInput in;
    in.cipherSetting = setting;
    in.fips = fips;
    in.ecKeyBits = 256;
    return in;
}

TEST(Negotiation, ServerLists) {
    NegotiationInput in;
    // A default NegotiationInput has no host key, so nothing is advertised.
    EXPECT_EQ(HostKeyAlgorithmList(in), "");
    in.rsaKey = in.dsaKey = true;
    in.ecKeyBits = 384;
    // The expected order is rsa, then dss, then the EC name that carries the key size (384 gives
    // nistp384).
    EXPECT_EQ(HostKeyAlgorithmList(in), "ssh-rsa,ssh-dss,ecdsa-sha2-nistp384");
    struct Case {
        int setting;
        bool fips;
        const char* list;
    };
    // Each single-family setting shown gives its own names, setting 0 gives them all, and the
    // unknown setting 99 gives "none". With fips set, setting 4 expects the full list without
    // blowfish and cast128 rather than blowfish alone.
    const Case cases[] = {
        {1, false, "3des-cbc"},
        {4, false, "blowfish-cbc"},
        {5, false, "aes128-cbc,aes128-ctr,rijndael128-cbc"},
        {7, false, "aes256-cbc,aes256-ctr,rijndael256-cbc,rijndael-cbc@lysator.liu.se"},
        {8, false, "cast128-cbc"},
        {99, false, "none"},
        {0, false,
         "aes128-cbc,aes128-ctr,3des-cbc,blowfish-cbc,aes192-cbc,aes192-ctr,aes256-cbc,aes256-ctr,"
         "rijndael128-cbc,rijndael192-cbc,rijndael256-cbc,rijndael-cbc@lysator.liu.se,cast128-cbc"},
        {4, true,
         "aes128-cbc,aes128-ctr,3des-cbc,aes192-cbc,aes192-ctr,aes256-cbc,aes256-ctr,"
         "rijndael128-cbc,rijndael192-cbc,rijndael256-cbc,rijndael-cbc@lysator.liu.se"},
    };
    for (const auto& c : cases) {
        in.cipherSetting = c.setting;
        in.fips = c.fips;
        EXPECT_EQ(EncryptionAlgorithmList(in), c.list) << c.setting << " fips " << c.fips;
    }
    in.fips = true;
    // The expected FIPS MAC list has no hmac-md5 entry, which matches the "md5 refused in FIPS
    // mode" case in ChooseTable.
    EXPECT_EQ(MacAlgorithmList(in), "hmac-sha2-256,hmac-sha2-512,hmac-sha1,hmac-sha1-96");
}

TEST(Negotiation, KexInitBodyLayout) {
    PacketBuffer body;
    // Starting at 0x1100, the generator's 16 calls yield low bytes 0x00 through 0x0F, so the
    // checks at bytes 0 and 15 show that each call fills one cookie byte with its low 8 bits.
    int next = 0x1100;
    BuildKexInitBody(
        EcServer(), [&] { return next++; }, body);
    EXPECT_EQ(body.Data()[0], 0x00);
    EXPECT_EQ(body.Data()[15], 0x0F) << "cookie bytes are the low bytes of the generator";
    // Skips the cookie so that the name-lists can be read in order.
    body.Consume(16);
    EXPECT_EQ(body.GetStringView(), KexAlgorithmList());
    EXPECT_EQ(body.GetStringView(), "ecdsa-sha2-nistp256");
    // Skips the two cipher lists and the two MAC lists, whose contents depend on the cipher
    // setting and are covered by ServerLists.
    for (int i = 0; i < 4; ++i) body.GetStringView();
    EXPECT_EQ(body.GetStringView(), "none");
    EXPECT_EQ(body.GetStringView(), "none");
    // After the compression lists 13 bytes remain: two empty language lists of 4 bytes each, the
    // follows byte and the 4-byte reserved field.
    EXPECT_EQ(body.Length(), 13u);
    EXPECT_TRUE(body.Ok());
}

TEST(Negotiation, ChooseTable) {
    struct Case {
        const char* name;
        ClientLists client;
        NegotiationInput server;
        std::string keptKex;
        bool ok;
        NegotiationResult expect;
    };
    // Starts from the defaults and lets the lambda change only the fields under test.
    auto lists = [](auto f) {
        ClientLists c;
        f(c);
        return c;
    };
    NegotiationInput dsaOnly;
    // Only the DSA key is enabled, so ssh-dss is the one host key that can match.
    dsaOnly.dsaKey = true;
    // In the two length cases, 1017 x's and a comma put aes128-ctr at offsets 1018 to 1027, past
    // the first 1021 characters (0 to 1020), so nothing matches. 1010 x's put it at 1011 to 1020,
    // inside them. The no-host-key case expects success with an empty hostKey and wrongGuess set.
    const Case cases[] = {
        {"client order decides",
         lists([](ClientLists& c) { c.cipherIn = c.cipherOut = "aes256-ctr,aes128-cbc"; }),
         EcServer(),
         "",
         true,
         {"ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", "aes256-ctr", "aes256-ctr", "hmac-sha2-256",
          "hmac-sha2-256", false, false}},
        {"advertised lysator name is not accepted with setting 7",
         lists([](ClientLists& c) {
             // Setting 7 advertises the lysator name (see ServerLists), yet the client's first
             // choice is passed over and aes256-cbc is picked.
             c.cipherIn = c.cipherOut = "rijndael-cbc@lysator.liu.se,aes256-cbc";
         }),
         EcServer(7),
         "",
         true,
         {"ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", "aes256-cbc", "aes256-cbc", "hmac-sha2-256",
          "hmac-sha2-256", false, false}},
        {"setting 3 refuses none and 3des",
         lists([](ClientLists& c) { c.cipherIn = c.cipherOut = "none,3des-cbc"; }),
         EcServer(3),
         "",
         false,
         {}},
        {"md5 refused in FIPS mode",
         lists([](ClientLists& c) { c.macIn = c.macOut = "hmac-md5"; }),
         EcServer(0, true),
         "",
         false,
         {}},
        {"md5 accepted outside FIPS mode",
         lists([](ClientLists& c) { c.macIn = c.macOut = "hmac-md5"; }),
         EcServer(),
         "",
         true,
         {"ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", "aes128-ctr", "aes128-ctr", "hmac-md5",
          "hmac-md5", false, false}},
        {"dss-only server: wrong guess marked",
         lists([](ClientLists& c) {
             // The client guesses ssh-rsa first but the server holds only ssh-dss. With follows
             // set, both wrongGuess and firstKexPacketFollows are expected true.
             c.hostKey = "ssh-rsa,ssh-dss";
             c.follows = true;
         }),
         dsaOnly,
         "",
         true,
         {"ecdh-sha2-nistp256", "ssh-dss", "aes128-ctr", "aes128-ctr", "hmac-sha2-256",
          "hmac-sha2-256", true, true}},
        {"no host key is not a negotiation failure",
         lists([](ClientLists& c) { c.hostKey = "ssh-ed25519"; }),
         EcServer(),
         "",
         true,
         {"ecdh-sha2-nistp256", "", "aes128-ctr", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256",
          true, false}},
        {"kex method of the first negotiation stays",
         lists([](ClientLists& c) { c.kex = "diffie-hellman-group14-sha1"; }),
         EcServer(),
         "ecdh-sha2-nistp384",
         true,
         {"ecdh-sha2-nistp384", "ecdsa-sha2-nistp256", "aes128-ctr", "aes128-ctr", "hmac-sha2-256",
          "hmac-sha2-256", false, false}},
        {"no common kex",
         lists([](ClientLists& c) { c.kex = "curve25519-sha256"; }),
         EcServer(),
         "",
         false,
         {}},
        {"cast128 matched as a substring",
         lists([](ClientLists& c) { c.cipherIn = c.cipherOut = "x-cast128-cbc-y"; }),
         EcServer(8),
         "",
         true,
         {"ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", "x-cast128-cbc-y", "x-cast128-cbc-y",
          "hmac-sha2-256", "hmac-sha2-256", false, false}},
        {"only the first 1021 characters count",
         lists([](ClientLists& c) { c.cipherIn = std::string(1017, 'x') + ",aes128-ctr"; }),
         EcServer(),
         "",
         false,
         {}},
        {"name ending exactly at 1021 counts",
         lists([](ClientLists& c) { c.cipherIn = std::string(1010, 'x') + ",aes128-ctr"; }),
         EcServer(),
         "",
         true,
         {"ecdh-sha2-nistp256", "ecdsa-sha2-nistp256", "aes128-ctr", "aes128-ctr", "hmac-sha2-256",
          "hmac-sha2-256", false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NegotiationResult r;
        // keptKex is non-empty in one case only. There the client offers just
        // diffie-hellman-group14-sha1 and the result still carries the kept name.
        EXPECT_EQ(ChooseAlgorithms(Payload(c.client), c.server, c.keptKex, r), c.ok);
        // Failed cases skip the field checks, so their expect stays empty.
        if (!c.ok) continue;
        EXPECT_EQ(r.kex, c.expect.kex);
        EXPECT_EQ(r.hostKey, c.expect.hostKey);
        EXPECT_EQ(r.cipherIn, c.expect.cipherIn);
        EXPECT_EQ(r.cipherOut, c.expect.cipherOut);
        EXPECT_EQ(r.macIn, c.expect.macIn);
        EXPECT_EQ(r.macOut, c.expect.macOut);
        EXPECT_EQ(r.wrongGuess, c.expect.wrongGuess);
        EXPECT_EQ(r.firstKexPacketFollows, c.expect.firstKexPacketFollows);
    }
}

TEST(Negotiation, MalformedPayloadsAreRefused) {
    std::string good = Payload(ClientLists{});
    NegotiationResult r;
    // Cuts at 0 and 15 end inside the cookie, and 16 ends right after it. At 20 only the first
    // list's length is present, and at 60 the host key list (bytes 42 to 60) is one byte short.
    for (size_t cut : {0ul, 15ul, 16ul, 20ul, 60ul}) {
        EXPECT_FALSE(ChooseAlgorithms(good.substr(0, cut), EcServer(), "", r)) << cut;
    }
    std::string overlong = good;
    // Byte 16 is the high byte of the first list's big-endian length, so the declared length
    // becomes at least 0x7f000000.
    overlong[16] = '\x7f';  // first list length far beyond the message
    EXPECT_FALSE(ChooseAlgorithms(overlong, EcServer(), "", r));
}

}  // namespace
}  // namespace qv
