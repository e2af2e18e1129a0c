/*
 * Connects the SSH/Telnet server's callbacks to the service's policy: connection limits, host
 * restrictions, account lookup, password, PAM and key checks, service rights and port forwarding.
 * The constructor fills two event tables with lambdas that capture this, so the handler must stay
 * at its address while a server uses them. Each decision writes an activity-log line through the
 * Log* helpers, which read the current settings on every call. When pages_ is set, the status
 * pages are told about logons and disconnects. SSH authentication progress is kept in the
 * connection's tag, so password and key callbacks can see what the other has already accepted.
 */
#include "service/CQuorvelHandler.h"

#include <cstring>
#include <memory>
#include <variant>

#include "platform/LogonToken.h"
#include "platform/SystemLog.h"
#include "service/HostRestrictions.h"
#include "sshd/CSSHUser.h"
#include "sshd/CSSHUsers.h"
#include "sshd/CqenSSHDCom.h"

namespace qv {

namespace {

int32_t TagProgress(const CSSHUser& connection) {
    // A tag that does not hold an int32_t, such as one never set, reads as no progress.
    if (const auto* v = std::get_if<int32_t>(&connection.Tag())) return *v;
    return 0;
}

bool PasswordDone(int32_t progress) {
    // The tag works as two bits: 2 marks password, 1 marks public key, and 3 marks both.
    return progress == 2 || progress == 3;
}

bool PublicKeyDone(int32_t progress) {
    return progress == 1 || progress == 3;
}

// Records one more passed method. A method already passed adds nothing: two
// accepted keys must not add up to "password done", nor two passwords to a
// value that counts as neither.
void AddProgress(CSSHUser& connection, int32_t step) {
    int32_t progress = TagProgress(connection);
    // Example: progress 1 (key passed) plus a second key step is skipped because PublicKeyDone(1)
    // already holds, so the value cannot climb to 2 and look like a password.
    bool done = step == kTagPasswordDone ? PasswordDone(progress) : PublicKeyDone(progress);
    if (!done) connection.SetTag(progress + step);
}

int32_t ConnectionCount(CqenSSHDCom& server) {
    int16_t count = 0;
    // With no connection collection the count is 0. The value comes back as a 16-bit count.
    if (server.Connections()) server.Connections()->Count(&count);
    return count;
}

}  // namespace

// The tables are filled at construction, so they are complete before any server can be given them.
CQuorvelHandler::CQuorvelHandler(std::string programDirectory)
    : settings_(std::move(programDirectory)) {
    FillSSHEvents();
    FillTelnetEvents();
}

void CQuorvelHandler::FillSSHEvents() {
    SSHDEvents& e = sshEvents_;
    e.OnConnecting = [this](CqenSSHDCom& s, CSSHUser& c, int& allow) {
        OnSSHConnecting(s, c, allow);
    };
    e.OnLoginPassword = [this](CqenSSHDCom&, CSSHUser& c, const std::string& login,
                               const std::string& password,
                               int& allow) { OnSSHLoginPassword(c, login, password, allow); };
    e.OnDisconnected = [this](CqenSSHDCom&, CSSHUser& c) { OnSSHDisconnected(c); };
    // Events the service ignores still get empty handlers, so every entry in the table is
    // callable.
    e.OnStateChanged = [](CqenSSHDCom&, CSSHUser&, int, int) {};
    e.OnDataReceived = [](CqenSSHDCom&, CSSHUser&, int, int) {};
    e.OnServiceRequest = [this](CqenSSHDCom&, CSSHUser& c, int, int& type, std::string&,
                                int& allow) { OnSSHServiceRequest(c, type, allow); };
    e.OnServiceStart = [this](CqenSSHDCom&, CSSHUser& c, int channel, int type,
                              const std::string&) { OnSSHServiceStart(c, channel, type); };
    // Each verb is a string literal with static lifetime, so capturing its pointer is sound. The
    // trailing space lets the path follow directly.
    auto sftp = [this](const char* verb) {
        return [this, verb](CqenSSHDCom&, CSSHUser& c, const std::string& remote,
                            std::string& local, int&) { LogFileOperation(c, verb, remote, local); };
    };
    e.OnSftpListDir = sftp("is listing ");
    e.OnSftpDownloadFile = sftp("is downloading ");
    e.OnSftpUploadFile = sftp("is uploading ");
    e.OnSftpRemoveDir = sftp("is removing ");
    e.OnSftpDeleteFile = sftp("is deleting ");
    e.OnSftpMakeDir = sftp("is making ");
    // Only the old local path is logged. The new local argument is not used.
    e.OnSftpRename = [this](CqenSSHDCom&, CSSHUser& c, const std::string& oldRemote,
                            std::string& oldLocal, std::string& newRemote, int&) {
        std::string text = "is renaming " + oldRemote + " (" + oldLocal + ") to " + newRemote;
        LogConnectionMessage(c, text);
    };
    e.OnPortBindRequest = [this](CqenSSHDCom&, CSSHUser& c, std::string& address, int&,
                                 int& allow) { OnPortBindRequest(c, address, allow); };
    e.OnPortForwardRequest = [this](CqenSSHDCom&, CSSHUser& c, std::string& host, int&,
                                    int& allow) { OnPortForwardRequest(c, host, allow); };
    e.OnTunnelOpened = [](CqenSSHDCom&, CSSHUser&, const std::string&, int, int&) {};
    e.OnTunnelClosed = [](CqenSSHDCom&, CSSHUser&, const std::string&, int) {};
    e.OnLoginPubkey = [this](CqenSSHDCom&, CSSHUser& c, const std::string& login,
                             const std::string& key,
                             int& allow) { OnSSHLoginPubkey(c, login, key, allow); };
    e.OnCryptoNegotiated = [](CqenSSHDCom&, CSSHUser&, const std::string&, const std::string&,
                              const std::string&, const std::string&, const std::string&,
                              int16_t&) {};
}

void CQuorvelHandler::FillTelnetEvents() {
    SSHDEvents& e = telnetEvents_;
    e.OnConnecting = [this](CqenSSHDCom& s, CSSHUser& c, int& allow) {
        OnTelnetConnecting(s, c, allow);
    };
    e.OnLoginPassword = [this](CqenSSHDCom&, CSSHUser& c, const std::string& login,
                               const std::string& password,
                               int& allow) { OnTelnetLoginPassword(c, login, password, allow); };
    e.OnDisconnected = [this](CqenSSHDCom&, CSSHUser& c) { OnTelnetDisconnected(c); };
    e.OnStateChanged = [](CqenSSHDCom&, CSSHUser&, int, int) {};
    e.OnDataReceived = [](CqenSSHDCom&, CSSHUser&, int, int) {};
    e.OnServiceRequest = [this](CqenSSHDCom&, CSSHUser& c, int, int&, std::string&, int& allow) {
        OnTelnetServiceRequest(c, allow);
    };
    // Telnet needs no action at service start; its logon was logged in OnTelnetServiceRequest.
    e.OnServiceStart = [](CqenSSHDCom&, CSSHUser&, int, int, const std::string&) {};
}

// ---- activity log ----

std::string CQuorvelHandler::Peer(const CSSHUser& connection) const {
    std::string host;
    // The reverse lookup runs again for every line that names the peer, and only when LogResolveIP
    // is 1.
    if (Active().LogResolveIP == 1) host = ReverseLookupIPv4(connection.RemoteAddress());
    return PeerText(connection.RemoteAddress(), host);
}

void CQuorvelHandler::WriteLine(std::string_view line) {
    // The path is read from the active settings on each line, so a changed setting applies to the
    // next entry.
    std::string path(FieldText(Active().LogFilePath));
    // The system-log text is fixed, so nothing a client sent reaches the system log.
    if (!AppendLogLine(path, line)) SystemLogInfo("Could not write to log file!");
}

void CQuorvelHandler::LogText(std::string_view text) {
    // Each Log* method returns before formatting anything unless LogEvents is exactly 1.
    if (Active().LogEvents != 1) return;
    WriteLine(TextLine(FormatLogTime(), text));
}

void CQuorvelHandler::LogConnectionEvent(const CSSHUser& connection, int protocol, int kind,
                                         int method) {
    if (Active().LogEvents != 1) return;
    WriteLine(ConnectionEventLine(FormatLogTime(), Peer(connection), protocol, kind, method,
                                  connection.Login()));
}

void CQuorvelHandler::LogServiceEvent(const CSSHUser& connection, int service, bool denied) {
    if (Active().LogEvents != 1) return;
    WriteLine(ServiceEventLine(FormatLogTime(), service, denied, connection.Login()));
}

void CQuorvelHandler::LogConnectionMessage(const CSSHUser& connection, std::string_view text) {
    if (Active().LogEvents != 1) return;
    WriteLine(ConnectionMessageLine(FormatLogTime(), Peer(connection), connection.Login(), text));
}

bool CQuorvelHandler::IsAddressAllowed(std::string_view address) const {
    const ServerSettings& s = settings_.Active();
    return qv::IsAddressAllowed(FieldText(s.HostRestrictions), s.HostRestrictionsAllow == 1,
                                address);
}

// ---- SSH ----

void CQuorvelHandler::OnSSHConnecting(CqenSSHDCom& server, CSSHUser& connection, int& allow) {
    int32_t max = Active().SSHMaxConnections;
    // A limit of 0 means unlimited. Example: with max 5 and 5 connections open, 5+1 > 5 refuses
    // the sixth.
    if (max != 0 && ConnectionCount(server) + 1 > max) {
        LogConnectionMessage(connection, "too many SSH connections.");
        allow = 0;
    } else if (IsAddressAllowed(connection.RemoteAddress())) {
        // Progress starts empty for each new connection, before any login callback reads it.
        connection.SetTag(int32_t{0});
        connection.SetKeyboardPrompts(kKeyboardPrompts);
        LogConnectionEvent(connection, kLogSSH, kEventAttempt);
        allow = 1;
    } else {
        LogConnectionEvent(connection, kLogSSH, kEventHostRefused);
        allow = 0;
    }
}

void CQuorvelHandler::OnSSHLoginPassword(CSSHUser& connection, const std::string& login,
                                         const std::string& password, int& allow) {
    // Refusal is set first, so every early return below denies the login.
    allow = 0;
    const ServerSettings& s = Active();
    if (s.SSHPasswordAuth == kPolicyDisabled) {
        LogConnectionMessage(connection, "password authentication is disabled.");
        return;
    }
    const CQuorvelUser* user = users_.Find(login);
    if (user == nullptr) {
        LogConnectionEvent(connection, kLogSSH, kEventUserUnknown);
        return;
    }
    bool passed = false;
    switch (user->Kind()) {
        case kAuthPublicKey:
            LogConnectionMessage(connection, "public key authentication only.");
            return;
        case kAuthPassword:
            passed = user->CheckPassword(password);
            break;
        default: {
            // System account: PAM decides, for the account as listed. System
            // names are case-sensitive, so the client's spelling could name
            // another, unlisted system account.
            std::string account(user->Login());
            // PAM is given the client's remote address along with the listed account name.
            std::unique_ptr<LogonToken> token =
                LogonToken::Logon(account, password, connection.RemoteAddress());
            passed = token != nullptr;
            // Outside service mode the token is only a yes/no answer and is released when this
            // scope ends.
            if (runAsService_) {
                // Sessions run as the account, under the listed name; the
                // connection keeps this logon instead of making another.
                connection.SetLogin(account);
                connection.SetDomain(std::string(user->Domain()));
                connection.SetNTLogon(true);
                connection.SetLogonToken(std::move(token));
            }
            break;
        }
    }
    if (!passed) {
        LogConnectionEvent(connection, kLogSSH, kEventBadPassword);
        return;
    }
    // Home directory and progress are stored even when the policy below refuses. A later key login
    // then finds the password step done and admits.
    connection.SetHomeDirectory(user->HomeDirectory(s));
    AddProgress(connection, kTagPasswordDone);
    bool keyDone = PublicKeyDone(TagProgress(connection));
    // Example: key required, password first leaves progress at 2 and refuses. A following accepted
    // key makes it 3 and logs "password and public key".
    if (s.SSHPublickeyAuth == kPolicyRequired && !keyDone) {
        LogConnectionMessage(connection, "public key authentication required.");
        return;
    }
    LogConnectionEvent(connection, kLogSSH, kEventLoggedOn,
                       keyDone ? kMethodBoth : kMethodPassword);
    allow = 1;
    if (pages_) pages_->RefreshSSHStatus(false);
}

void CQuorvelHandler::OnSSHLoginPubkey(CSSHUser& connection, const std::string& login,
                                       const std::string& keyText, int& allow) {
    allow = 0;
    const ServerSettings& s = Active();
    if (s.SSHPublickeyAuth == kPolicyDisabled) {
        LogConnectionMessage(connection, "public key authentication is denied.");
        return;
    }
    const CQuorvelUser* user = users_.Find(login);
    if (user == nullptr) {
        LogConnectionEvent(connection, kLogSSH, kEventUserUnknown);
        return;
    }
    // Whether the key counts depends both on the account and on the active settings.
    if (!user->IsKeyListed(keyText, s)) {
        LogConnectionEvent(connection, kLogSSH, kEventBadKey);
        return;
    }
    connection.SetHomeDirectory(user->HomeDirectory(s));
    AddProgress(connection, kTagPublicKeyDone);
    bool passwordDone = PasswordDone(TagProgress(connection));
    if (s.SSHPasswordAuth == kPolicyRequired && !passwordDone) {
        LogConnectionMessage(connection, "password authentication required.");
        return;
    }
    LogConnectionEvent(connection, kLogSSH, kEventLoggedOn,
                       passwordDone ? kMethodBoth : kMethodPublicKey);
    allow = 1;
    if (pages_) pages_->RefreshSSHStatus(false);
}

void CQuorvelHandler::OnSSHDisconnected(CSSHUser& connection) {
    LogConnectionEvent(connection, kLogSSH, kEventDisconnected);
    if (pages_) {
        pages_->RefreshSSHStatus(true);
        pages_->RemoveUserRow(connection);
    }
}

void CQuorvelHandler::OnSSHServiceRequest(CSSHUser& connection, int& serviceType, int& allow) {
    // The login stored at authentication is looked up again, so an account deleted meanwhile is
    // refused.
    const CQuorvelUser* user = users_.Find(connection.Login());
    if (user == nullptr) {
        LogConnectionEvent(connection, kLogSSH, kEventUserUnknown);
        allow = 0;
        return;
    }
    switch (serviceType) {
        case kServiceShell:
        case kServiceExec:
            // Without the right the session starts with nothing to run, and
            // OnServiceStart tells the client why.
            allow = 1;
            if (user->Shell()) {
                LogServiceEvent(connection, kLogServiceShell, false);
                if (pages_) pages_->AddSSHUserRow(connection);
            } else {
                // The request is admitted with its type set to none; OnSSHServiceStart sees that
                // value and sends the refusal text.
                serviceType = kServiceNone;
                LogServiceEvent(connection, kLogServiceShell, true);
            }
            break;
        case kServiceSubsystem:
        case kServiceScp:
            if (user->SFTP()) {
                allow = 1;
                LogServiceEvent(connection, kLogServiceSFTP, false);
                if (pages_) pages_->AddSSHUserRow(connection);
            } else {
                allow = 0;
                LogServiceEvent(connection, kLogServiceSFTP, true);
            }
            break;
        // Any other service type is refused without a log line.
        default:
            allow = 0;
            break;
    }
}

void CQuorvelHandler::OnSSHServiceStart(CSSHUser& connection, int channel, int serviceType) {
    // On the channel whose service was withdrawn: a connection may have
    // several sessions, and the first need not be the one refused.
    if (serviceType == kServiceNone)
        connection.SendString("This service is prohibited.", static_cast<int16_t>(channel));
}

void CQuorvelHandler::ForwardingPolicy(CSSHUser& connection, int32_t enabled, int32_t localOnly,
                                       const std::string& target, const char* disabledText,
                                       const char* limitedText, int& allow) {
    // Checks run in a fixed order: forwarding enabled, target restriction, known user, then the
    // tunnel right. The first failure leaves allow at 0.
    allow = 0;
    if (enabled == 0) {
        LogConnectionMessage(connection, disabledText);
        return;
    }
    // Exactly "127.0.0.1": "localhost" or longer texts do not qualify.
    if (localOnly == 1 && target != "127.0.0.1") {
        LogConnectionMessage(connection, limitedText);
        return;
    }
    const CQuorvelUser* user = users_.Find(connection.Login());
    if (user == nullptr) {
        LogConnectionEvent(connection, kLogSSH, kEventUserUnknown);
        return;
    }
    // The same Tunnel() right decides both the logged grant or denial and the answer.
    LogServiceEvent(connection, kLogServiceTunneling, !user->Tunnel());
    allow = user->Tunnel() ? 1 : 0;
}

void CQuorvelHandler::OnPortBindRequest(CSSHUser& connection, const std::string& address,
                                        int& allow) {
    const ServerSettings& s = Active();
    // For a bind request the restriction applies to the address to listen on.
    ForwardingPolicy(connection, s.SSHRemoteTunnel, s.SSHRemoteTunnelOnly, address,
                     "remote port forwarding is disabled.",
                     "remote port forwarding is limited to localhost.", allow);
}

void CQuorvelHandler::OnPortForwardRequest(CSSHUser& connection, const std::string& host,
                                           int& allow) {
    const ServerSettings& s = Active();
    // For a forward request the restriction applies to the destination host.
    ForwardingPolicy(connection, s.SSHLocalTunnel, s.SSHLocalTunnelOnly, host,
                     "local port forwarding is disabled.",
                     "local port forwarding is limited to localhost.", allow);
}

void CQuorvelHandler::LogFileOperation(CSSHUser& connection, std::string_view verb,
                                       std::string_view remote, std::string_view local) {
    // Example: "is downloading " with /a and /home/x/a logs "is downloading /a (/home/x/a)".
    std::string text(verb);
    text += remote;
    text += " (";
    text += local;
    text += ")";
    LogConnectionMessage(connection, text);
}

// ---- Telnet ----

void CQuorvelHandler::OnTelnetConnecting(CqenSSHDCom& server, CSSHUser& connection, int& allow) {
    // The count is compared without the new connection, so one connection
    // more than the setting is admitted; administrators know the setting so.
    int32_t max = Active().TelnetMaxConnections;
    // Example: with max 5 and 5 connections open, 5 > 5 is false and a sixth is admitted.
    if (max != 0 && ConnectionCount(server) > max) {
        LogConnectionMessage(connection, "too many Telnet connections.");
        allow = 0;
    } else if (IsAddressAllowed(connection.RemoteAddress())) {
        LogConnectionEvent(connection, kLogTelnet, kEventAttempt);
        allow = 1;
    } else {
        LogConnectionEvent(connection, kLogTelnet, kEventHostRefused);
        allow = 0;
    }
}

void CQuorvelHandler::OnTelnetLoginPassword(CSSHUser& connection, const std::string& login,
                                            const std::string& password, int& allow) {
    allow = 0;
    const CQuorvelUser* user = users_.Find(login);
    if (user == nullptr) {
        LogConnectionEvent(connection, kLogTelnet, kEventUserUnknown);
        return;
    }
    // The shell right is checked before any password, since a Telnet session is only a shell.
    if (!user->Shell()) {
        LogConnectionMessage(connection, " doesn't have shell access.");
        return;
    }
    switch (user->Kind()) {
        case kAuthNT:
            // The Telnet front end logs the account on itself.
            connection.SetDomain(std::string(user->Domain()));
            connection.SetNTLogon(true);
            allow = 1;
            break;
        case kAuthPassword:
            if (user->CheckPassword(password)) {
                allow = 1;
                LogConnectionEvent(connection, kLogTelnet, kEventLoggedOn, kMethodPassword);
            } else {
                LogConnectionEvent(connection, kLogTelnet, kEventBadPassword);
            }
            break;
        // Every other kind, the public-key one included, is refused here.
        default:
            LogConnectionMessage(connection,
                                 "public key authentication only (not supported by Telnet).");
            break;
    }
}

void CQuorvelHandler::OnTelnetDisconnected(CSSHUser& connection) {
    if (pages_) {
        pages_->RefreshTelnetStatus(true);
        pages_->RemoveUserRow(connection);
    }
    LogConnectionEvent(connection, kLogTelnet, kEventDisconnected);
}

void CQuorvelHandler::OnTelnetServiceRequest(CSSHUser& connection, int& allow) {
    // Every Telnet service request is admitted and logged as a password logon, whatever the
    // account kind.
    allow = 1;
    LogConnectionEvent(connection, kLogTelnet, kEventLoggedOn, kMethodPassword);
    if (pages_) {
        pages_->RefreshTelnetStatus(false);
        pages_->AddTelnetUserRow(connection);
    }
}

}  // namespace qv
