// The SSH transport of a connection: KEXINIT, the Diffie-Hellman and ECDH key
// exchange, key derivation and NEWKEYS (RFC 4253 sections 7 and 8, RFC 5656).
#include <algorithm>
#include <cstring>

#include "crypto/HostKey.h"
#include "crypto/KeyExchange.h"
#include "crypto/SSHKeyPair.h"
#include "crypto/WireBignum.h"
#include "sshd/CSSHUser.h"
#include "sshd/CqenSSHDCom.h"
#include "sshd/KeyDerivation.h"

namespace qv {

namespace {
// SendKexDisconnect sends this as the disconnect description whenever no host key signer is
// available or signing fails.
constexpr const char* kHostKeyUnusable =
    "Could not use server's key. Please contact server administrator to generate new key.";
}

void CSSHUser::SendKexInit() {
    // kexInitServer_ holds the KEXINIT as an SSH string: a length of body+1, then the message
    // number, then the body. It is later appended verbatim to the exchange hash as I_S, while the
    // same body goes out on the wire.
    PacketBuffer body;
    BuildKexInitBody(server_->KeyOffer(), FastRandom, body);
    kexInitServer_.Clear();
    kexInitServer_.PutInt(body.Length() + 1);
    kexInitServer_.PutByte(SSH_MSG_KEXINIT);
    kexInitServer_.PutBytes(body.Data(), body.Length());
    packets_->BeginPacket(SSH_MSG_KEXINIT);
    packets_->Out().PutBytes(body.Data(), body.Length());
    packets_->SendPacket(*socket_);
}

int CSSHUser::KexInit() {
    // Keys already in force means the client started a re-exchange, so the server's KEXINIT is
    // sent now, which refreshes kexInitServer_ before it is hashed below.
    if (packets_->KeysInForce()) SendKexInit();
    PacketBuffer& in = packets_->In();
    std::string_view payload = in.View();
    // I_C runs from the cookie through the reserved word; anything behind it
    // is not part of the message.
    PacketBuffer scan;
    // A copy is parsed: 16 cookie bytes, ten name-lists, the guess flag and the reserved word. If
    // any read fails, the connection is destroyed without a message.
    scan.PutBytes(payload.data(), payload.size());
    scan.Consume(16);
    for (int i = 0; i < 10; ++i) scan.GetStringView();
    scan.GetByte();
    scan.GetInt();
    if (!scan.Ok()) {
        DestroyNow();
        return 0;
    }
    // Whatever the scan left unread is dropped. For example, a 150-byte payload with 4 bytes left
    // over gives a 146-byte I_C.
    std::string_view clientInit = payload.substr(0, payload.size() - scan.Length());

    // The hash input begins with V_C and V_S, cut at their line ends, then I_C and I_S. KexDHInit
    // appends K_S, the two exchange values and K, so KexInit must run first.
    exchangeHash_.Clear();
    auto cutAtLineEnd = [](std::string_view s) { return s.substr(0, s.find_first_of("\r\n")); };
    exchangeHash_.PutString(cutAtLineEnd(clientIdentification_));
    exchangeHash_.PutString(cutAtLineEnd(serverIdentification_));
    // The payload view starts at the cookie, so the message number is put back in front of it, and
    // the length counts that byte.
    exchangeHash_.PutInt(static_cast<uint32_t>(clientInit.size() + 1));
    exchangeHash_.PutByte(SSH_MSG_KEXINIT);
    exchangeHash_.PutBytes(clientInit.data(), clientInit.size());
    exchangeHash_.PutBytes(kexInitServer_.Data(), kexInitServer_.Length());

    if (!ChooseCryptos(clientInit)) {
        // No common algorithms: the connection ends at once, without a message.
        DestroyNow();
        return 0;
    }
    return 1;
}

bool CSSHUser::ChooseCryptos(std::string_view payload) {
    NegotiationResult r;
    std::string kept = packets_->kex ? packets_->kex->KexName() : "";
    auto trace = [this](const char* fmt, const char* name) { Trace(fmt, name); };
    ClearPendingAlgorithms();
    if (!ChooseAlgorithms(payload, server_->KeyOffer(), kept, r, trace)) return false;
    if (!packets_->kex) packets_->kex = NewKeyAgreement(r.kex);
    hostKeyAlgorithm_ = r.hostKey;
    if (r.wrongGuess) wrongGuess_ = true;
    kexFollows_ = r.firstKexPacketFollows;
    packets_->pendingCipherIn = NewCipher(r.cipherIn);
    packets_->pendingCipherOut = NewCipher(r.cipherOut);
    packets_->pendingMacIn = NewMac(r.macIn);
    packets_->pendingMacOut = NewMac(r.macOut);
    // An algorithm name that yields no object fails the negotiation, and KexInit then destroys the
    // connection.
    if (!packets_->kex || !packets_->pendingCipherIn || !packets_->pendingCipherOut ||
        !packets_->pendingMacIn || !packets_->pendingMacOut)
        return false;
    // KexDHInit refuses to run unless this flag is set.
    kexPending_ = true;
    return true;
}

void CSSHUser::ClearPendingAlgorithms() {
    packets_->pendingCipherIn.reset();
    packets_->pendingCipherOut.reset();
    packets_->pendingMacIn.reset();
    packets_->pendingMacOut.reset();
    kexPending_ = false;
}

int CSSHUser::SendKexDisconnect() {
    SendDisconnectMessage(kDisconnectHostKeyNotVerifiable, kHostKeyUnusable);
    return CloseConnection();
}

int CSSHUser::KexDHInit() {
    // Only the first key exchange packet after a wrong guess is dropped, because both flags are
    // cleared here.
    if (kexFollows_ && wrongGuess_) {
        // The client guessed a host-key algorithm we did not choose; its
        // guessed packet is dropped and the real one follows.
        kexFollows_ = false;
        wrongGuess_ = false;
        Trace("OnReceive::KexDHInit ignoring invalid KEX\r\n");
        return 1;
    }
    if (!kexPending_) {
        // A key exchange message without a negotiation before it.
        return CloseConnection();
    }
    if (hostKeyAlgorithm_.empty()) {
        Trace("KexDHInit m_KEX == null\r\n");
        return SendKexDisconnect();
    }
    std::unique_ptr<cryptoKEX> signer =
        server_->Keys() ? server_->Keys()->Signer(hostKeyAlgorithm_) : nullptr;
    if (!signer) return SendKexDisconnect();
    PacketBuffer& blob = signer->GetPublicBlob();
    std::string ks(blob.View());
    exchangeHash_.PutString(ks);

    KeyAgreement& kex = *packets_->kex;
    PacketBuffer& in = packets_->In();
    // Order matters: the server value is generated, then the client's value is read and checked,
    // and only then is K computed. The hash then gets the client value, the server value and K as
    // an mpint.
    BnPtr k(Crypto().BN_new());
    if (!k || kex.GenerateKey() != 0) {
        return CloseConnection();
    }
    if (kex.ReadClientValue(in) != 0) {
        Trace("KexDHInit PubIsValid failed!\r\n");
        return CloseConnection();
    }
    if (kex.ComputeSharedSecret(k.get()) != 0) {
        return CloseConnection();
    }
    kex.PutClientValue(exchangeHash_);
    kex.PutServerValue(exchangeHash_);
    PutBignum2(exchangeHash_, k.get());

    const DigestKind digest = kex.ExchangeHash();
    uint8_t h[kMaxDigestLength];
    hashLength_ = ComputeDigest(digest, exchangeHash_.Data(), exchangeHash_.Length(), h);
    if (hashLength_ == 0) {
        return CloseConnection();
    }
    // The session id is fixed by the first exchange; later exchanges keep it for key derivation
    // and user authentication signatures.
    if (sessionId_.empty()) sessionId_.assign(h, h + hashLength_);

    std::vector<uint8_t> signature;
    if (signer->Sign(signature, h, hashLength_) != 0 || signature.empty()) {
        Trace("KexDHInit signature == NULL\r\n");
        SecureWipe(h, sizeof h);
        return SendKexDisconnect();
    }

    packets_->BeginPacket(SSH_MSG_KEXDH_REPLY);
    packets_->Out().PutString(ks);
    kex.PutServerValue(packets_->Out());
    packets_->Out().PutString(signature.data(), signature.size());
    packets_->SendPacket(*socket_);
    // NewKeys sends NEWKEYS itself while this flag is still false.
    serverNewKeysSent_ = false;

    // The longest key any consumer needs decides how much is derived.
    PacketLayer& p = *packets_;
    // If the hash is 32 bytes and every cipher and MAC figure is 20 or less, 32 bytes are derived
    // for each letter. Each consumer reads only as much as it needs.
    uint32_t l = std::max({p.pendingMacIn->MacLength(), static_cast<uint32_t>(hashLength_),
                           p.pendingMacOut->MacLength(), p.pendingCipherIn->KeyLength(),
                           p.pendingCipherOut->KeyLength(), p.pendingCipherIn->BlockSize(),
                           p.pendingCipherOut->BlockSize(), p.pendingMacIn->KeyLength(),
                           p.pendingMacOut->KeyLength()});
    KeyDeriver derive(digest, k.get(), h, hashLength_, sessionId_.data(), sessionId_.size());
    // The letters follow RFC 4253 section 7.2: A and B are the IVs, C and D the cipher keys, and E
    // and F the MAC keys. In each pair the first is client to server ("In") and the second is
    // server to client ("Out").
    SecureBlock key = derive('A', l);
    p.pendingCipherIn->SetIV(key.data());
    key = derive('B', l);
    p.pendingCipherOut->SetIV(key.data());
    key = derive('C', l);
    p.pendingCipherIn->SetKey(key.data());
    key = derive('D', l);
    p.pendingCipherOut->SetKey(key.data());
    key = derive('E', l);
    p.pendingMacIn->SetKey(key.data());
    key = derive('F', l);
    p.pendingMacOut->SetKey(key.data());
    SecureWipe(h, sizeof h);
    // Clearing kexPending_ makes a repeated KEXDH_INIT close the connection; keysDerived_ lets the
    // client's NEWKEYS through.
    kexPending_ = false;
    keysDerived_ = true;

    socket_->StartTimer(kNewKeysDelayMs, kTimerNewKeys);
    return 1;
}

void CSSHUser::SendNewKeys() {
    packets_->BeginPacket(SSH_MSG_NEWKEYS);
    packets_->SendPacket(*socket_);
    packets_->SwitchOutKeys();
    serverNewKeysSent_ = true;
}

int CSSHUser::NewKeys() {
    socket_->StopTimer(kTimerNewKeys);
    // NEWKEYS before this exchange derived its keys would switch to unkeyed
    // ciphers.
    if (!keysDerived_) return CloseConnection();
    PacketLayer& p = *packets_;
    // Only on the first exchange may the application refuse the negotiated names. It refuses by
    // setting accept to 0; the default of -1 counts as acceptance.
    if (!p.KeysInForce()) {
        std::string in = p.pendingCipherIn ? p.pendingCipherIn->Name() : p.CipherIn().Name();
        std::string out = p.pendingCipherOut ? p.pendingCipherOut->Name() : p.CipherOut().Name();
        if (in.empty() || out.empty() || hostKeyAlgorithm_.empty() || !p.pendingCipherIn)
            return SendDisconnect("Key exchange failed.");
        int16_t accept = -1;
        if (server_->Events() && server_->Events()->OnCryptoNegotiated)
            server_->Events()->OnCryptoNegotiated(*server_, *this, "SSH2", clientIdentification_,
                                                  in, out, hostKeyAlgorithm_, accept);
        if (accept == 0) return SendDisconnect("Connection refused.");
    }
    // Outgoing keys switch in SendNewKeys right after NEWKEYS is sent. Incoming keys switch only
    // here, after the client's NEWKEYS.
    if (!serverNewKeysSent_) SendNewKeys();
    p.SwitchInKeys();
    p.SetKeysInForce();
    // A second NEWKEYS without a new exchange now closes the connection.
    keysDerived_ = false;
    firstExchangeDone_ = true;
    return 1;
}

int CSSHUser::ServiceRequest() {
    Trace("ServiceRequest::read string\r\n");
    auto name = packets_->In().GetString();
    Trace("ServiceRequest::string is %s\r\n", name ? name->c_str() : "(empty)");
    // Only "ssh-userauth" is accepted; a missing or other name disconnects.
    if (name && *name == "ssh-userauth") {
        Trace("ServiceRequest::freed string\r\n");
        packets_->BeginPacket(SSH_MSG_SERVICE_ACCEPT);
        packets_->Out().PutCString("ssh-userauth");
        packets_->SendPacket(*socket_);
        return 1;
    }
    Trace("ServiceRequest::freed string inside if loop\r\n");
    Trace("ServiceRequest::just before protocoldisconnect\r\n");
    return SendDisconnect("Bad service request.");
}

}  // namespace qv
