// User authentication (RFC 4252, RFC 4256): password, keyboard-interactive and
// public key, decided by the application's events.
#include <span>
#include <vector>

#include "crypto/HostKey.h"
#include "crypto/SSHKeyPair.h"
#include "sshd/CSSHUser.h"
#include "sshd/CqenSSHDCom.h"

namespace qv {

namespace {

// These are the values of server_->AuthenticationMode(); any other value accepts no method and
// offers none.
enum AuthMode { kAuthAny = 0, kAuthPassword = 1, kAuthPublicKey = 2, kAuthGssapi = 5 };

bool MethodAccepted(int mode, std::string_view method) {
    switch (mode) {
        case kAuthAny:
            // Mode kAuthAny lets "gssapi-with-mic" through, but UserAuthRequest answers it with a
            // failure at its end.
            return method == "password" || method == "keyboard-interactive" ||
                   method == "publickey" || method == "gssapi-with-mic";
        case kAuthPassword:
            return method == "password" || method == "keyboard-interactive";
        case kAuthPublicKey:
            return method == "publickey";
        case kAuthGssapi:
            return method == "gssapi-with-mic";
        default:
            return false;
    }
}

// The non-empty lines of the keyboard prompts ("\r\n" ends each).
std::vector<std::string> PromptLines(const std::string& prompts) {
    std::vector<std::string> lines;
    size_t start = 0;
    // For "A:\r\n\r\nB:" the result is {"A:", "B:"}. A last line without "\r\n" is taken whole,
    // because substr with npos reads to the end.
    while (start < prompts.size()) {
        size_t end = prompts.find("\r\n", start);
        std::string line = prompts.substr(start, end == std::string::npos ? end : end - start);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string::npos) break;
        start = end + 2;
    }
    return lines;
}

}  // namespace

std::string CSSHUser::FailureMethods() const {
    // keyboard-interactive is offered only when prompts are configured, matching what
    // UserAuthRequest can serve.
    bool prompts = !keyboardPrompts_.empty();
    switch (server_->AuthenticationMode()) {
        case kAuthAny:
            return prompts ? "password,keyboard-interactive,gssapi-with-mic,publickey"
                           : "password,gssapi-with-mic,publickey";
        case kAuthPassword:
            return prompts ? "password,keyboard-interactive" : "password";
        case kAuthPublicKey:
            return "publickey";
        case kAuthGssapi:
            return "gssapi-with-mic";
        default:
            return "";
    }
}

int CSSHUser::AuthResult(bool success) {
    if (success) {
        // The banner goes out before SUCCESS, with an empty language tag.
        if (!server_->Banner().empty()) {
            packets_->BeginPacket(SSH_MSG_USERAUTH_BANNER);
            packets_->Out().PutString(server_->Banner());
            packets_->Out().PutCString("");
            packets_->SendPacket(*socket_);
        }
        authenticated_ = true;
        packets_->BeginPacket(SSH_MSG_USERAUTH_SUCCESS);
        packets_->SendPacket(*socket_);
        return 1;
    }
    // The check is for equality, and in this file only FirePasswordLogin increments
    // loginAttempts_. A failed public key therefore never triggers this disconnect.
    if (loginAttempts_ == server_->MaxLoginAttempts()) return SendDisconnect("Too many attempts.");
    packets_->BeginPacket(SSH_MSG_USERAUTH_FAILURE);
    packets_->Out().PutString(FailureMethods());
    // The partial-success flag is always false.
    packets_->Out().PutBool(false);
    packets_->SendPacket(*socket_);
    return 1;
}

bool CSSHUser::NtLogon() {
    logonToken_ = LogonToken::Logon(login_, password_, remoteAddress_);
    return logonToken_ != nullptr;
}

int CSSHUser::FirePasswordLogin() {
    ++loginAttempts_;
    int allow = 0;
    // After the reset the handler may set logonToken_ itself. Otherwise any non-zero allow with
    // ntLogon_ set tries a system logon, and a failure turns allow into 0. Only allow == 1 counts
    // as success.
    logonToken_.reset();  // only a logon of this attempt counts
    if (server_->Events() && server_->Events()->OnLoginPassword)
        server_->Events()->OnLoginPassword(*server_, *this, login_, password_, allow);
    if (allow != 0 && ntLogon_ && !logonToken_ && !NtLogon()) allow = 0;
    return AuthResult(allow == 1);
}

int CSSHUser::UserAuthRequest() {
    // Requests that arrive after success get no reply at all.
    if (authenticated_) return 1;
    PacketBuffer& in = packets_->In();
    std::string_view user = in.GetStringView();
    std::string_view service = in.GetStringView();
    // login_ is set before the service name is checked.
    if (!in.Ok()) return SendDisconnect("ssh-connection was expected");
    login_ = std::string(user);
    if (service != "ssh-connection") return SendDisconnect("ssh-connection was expected");
    std::string method(in.GetStringView());
    // A method the mode does not accept gets a failure reply but does not count as an attempt.
    if (!in.Ok() || !MethodAccepted(server_->AuthenticationMode(), method))
        return AuthResult(false);

    if (method == "password") {
        in.GetBool();  // a password change is not supported: only the first password counts
        std::string_view password = in.GetStringView();
        if (!in.Ok()) return AuthResult(false);
        SetPassword(std::string(password));
        return FirePasswordLogin();
    }

    if (method == "keyboard-interactive") {
        // The prompts go out with the name, an empty instruction and a language tag, each prompt
        // with echo off. The answers come back in UserAuthInfoResponse.
        std::vector<std::string> prompts = PromptLines(keyboardPrompts_);
        packets_->BeginPacket(SSH_MSG_USERAUTH_INFO_REQUEST);
        PacketBuffer& out = packets_->Out();
        out.PutCString("SSH authentication");
        out.PutCString("");
        out.PutCString("en-us");
        out.PutInt(static_cast<uint32_t>(prompts.size()));
        for (const auto& p : prompts) {
            out.PutString(p);
            out.PutBool(false);
        }
        packets_->SendPacket(*socket_);
        return 1;
    }

    if (method == "publickey") {
        bool signed_ = in.GetBool();
        std::string algorithm(in.GetStringView());
        std::string_view blob = in.GetStringView();
        if (!in.Ok()) return AuthResult(false);
        auto blobBytes =
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(blob.data()), blob.size());
        std::unique_ptr<cryptoKEX> verifier = NewPublicKeyVerifier(algorithm, blobBytes);
        // A query without a signature gets its answer only when the key blob yields a verifier; no
        // application event runs for it.
        if (!signed_) {
            if (!verifier) return AuthResult(false);
            pkQueryAnswered_ = true;
            packets_->BeginPacket(SSH_MSG_USERAUTH_INFO_REQUEST);  // PK_OK
            packets_->Out().PutString(algorithm);
            packets_->Out().PutString(blob);
            packets_->SendPacket(*socket_);
            return 1;
        }
        std::string_view signature = in.GetStringView();
        if (!in.Ok() || !verifier) return AuthResult(false);
        // The signed data follows RFC 4252 section 7: the session id as a string, then the request
        // number, user, service, "publickey", TRUE, the algorithm and the blob.
        PacketBuffer data;
        data.PutString(sessionId_.data(), sessionId_.size());
        data.PutByte(SSH_MSG_USERAUTH_REQUEST);
        data.PutString(login_);
        data.PutCString("ssh-connection");
        data.PutCString("publickey");
        data.PutByte(1);
        data.PutString(algorithm);
        data.PutString(blob);
        if (verifier->Verify(reinterpret_cast<const uint8_t*>(signature.data()), signature.size(),
                             data.Data(), data.Length()) != 1)
            return AuthResult(false);
        // The application sees the key as "algorithm base64-blob", and that text is also stored as
        // the password.
        std::string keyText = algorithm + " " + Base64Encode(blobBytes);
        SetPassword(keyText);
        int allow = 0;
        if (server_->Events() && server_->Events()->OnLoginPubkey)
            server_->Events()->OnLoginPubkey(*server_, *this, login_, keyText, allow);
        return AuthResult(allow == 1);
    }

    // GSSAPI logins are not offered by this build.
    return AuthResult(false);
}

int CSSHUser::UserAuthInfoResponse() {
    if (authenticated_) return 1;
    PacketBuffer& in = packets_->In();
    uint32_t n = in.GetInt();
    std::string joined;
    // The count comes from the client, but the loop stops as soon as the buffer runs out. The
    // answers "a" and "b" join as "a\r\nb", and a count of 0 gives an empty password that still
    // counts as an attempt.
    for (uint32_t i = 0; i < n && in.Ok(); ++i) {
        if (i) joined += "\r\n";
        std::string_view r = in.GetStringView();
        if (in.Ok()) joined += r;
    }
    SetPassword(std::move(joined));
    return FirePasswordLogin();
}

}  // namespace qv
