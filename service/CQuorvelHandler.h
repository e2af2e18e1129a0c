// CQuorvelHandler: the application's policy object. It owns the settings and
// the account list, answers the events of the SSH and the Telnet server
// objects (connection limits, host restrictions, password and public key
// policies, service rights, forwarding policies) and writes the activity log.
//
// Every policy input is read from the active settings copy at the moment of
// the event, so applied changes take effect with the next event. All calls
// belong on the thread that runs the servers; nothing here locks.
//
// Authentication progress of an SSH connection is kept in its Tag as an
// integer: 2 once the password was accepted, 1 once a key was, 3 for both.
#pragma once

#include <string>
#include <string_view>

#include "service/ActivityLog.h"
#include "service/CQuorvelSettings.h"
#include "service/CQuorvelUser.h"
#include "sshd/Channel.h"
#include "sshd/EventTable.h"

namespace qv {

class CqenSSHDCom;
class CSSHUser;

// The settings window's pages that show live state. The handler calls them
// only while a window is attached (SetPages).
class SettingsPages {
  public:
    virtual ~SettingsPages() = default;
    virtual void RefreshTelnetStatus(bool goingAway) = 0;
    virtual void RefreshSSHStatus(bool goingAway) = 0;
    virtual void AddSSHUserRow(CSSHUser& connection) = 0;
    virtual void AddTelnetUserRow(CSSHUser& connection) = 0;
    virtual void RemoveUserRow(CSSHUser& connection) = 0;
};

// Policy values of SSHPasswordAuth and SSHPublickeyAuth.
enum AuthPolicy : int32_t { kPolicyAllowed = 0, kPolicyDisabled = 1, kPolicyRequired = 2 };

// Tag values: what a connection has passed so far.
inline constexpr int32_t kTagPasswordDone = 2;
inline constexpr int32_t kTagPublicKeyDone = 1;

// The prompt a keyboard-interactive login is asked (one line, CR LF ended).
inline constexpr const char* kKeyboardPrompts = "Password: \r\n";

class CQuorvelHandler {
  public:
    // `programDirectory` holds the settings file (see ProgramDirectory()).
    explicit CQuorvelHandler(std::string programDirectory);
    ~CQuorvelHandler() = default;
    CQuorvelHandler(const CQuorvelHandler&) = delete;
    CQuorvelHandler& operator=(const CQuorvelHandler&) = delete;

    CQuorvelSettings& Settings() { return settings_; }
    ServerSettings& Active() { return settings_.Active(); }
    const ServerSettings& Active() const { return settings_.Active(); }
    CQuorvelUsers& Users() { return users_; }
    int LoadSettings() { return settings_.Load(users_); }
    int SaveSettings() { return settings_.Save(users_); }

    // Running as a system service: a password logon of a system account then
    // also marks the connection for logon (its sessions run as that user).
    void SetRunAsService(bool on) { runAsService_ = on; }
    bool RunAsService() const { return runAsService_; }

    void SetPages(SettingsPages* pages) { pages_ = pages; }

    const SSHDEvents& SSHEvents() const { return sshEvents_; }
    const SSHDEvents& TelnetEvents() const { return telnetEvents_; }

    // Log writers; they do nothing unless LogEvents is 1. A line that cannot
    // be written is reported to the system log.
    void LogText(std::string_view text);
    void LogConnectionEvent(const CSSHUser& connection, int protocol, int kind, int method = 0);
    void LogServiceEvent(const CSSHUser& connection, int service, bool denied);
    void LogConnectionMessage(const CSSHUser& connection, std::string_view text);

    // Whether HostRestrictions / HostRestrictionsAllow admit the address.
    bool IsAddressAllowed(std::string_view address) const;

    // SSH events.
    void OnSSHConnecting(CqenSSHDCom& server, CSSHUser& connection, int& allow);
    void OnSSHLoginPassword(CSSHUser& connection, const std::string& login,
                            const std::string& password, int& allow);
    void OnSSHLoginPubkey(CSSHUser& connection, const std::string& login,
                          const std::string& keyText, int& allow);
    void OnSSHDisconnected(CSSHUser& connection);
    void OnSSHServiceRequest(CSSHUser& connection, int& serviceType, int& allow);
    void OnSSHServiceStart(CSSHUser& connection, int channel, int serviceType);
    void OnPortBindRequest(CSSHUser& connection, const std::string& address, int& allow);
    void OnPortForwardRequest(CSSHUser& connection, const std::string& host, int& allow);
    // SFTP and scp file operations: logged with `verb` ("is listing " ...),
    // never refused.
    void LogFileOperation(CSSHUser& connection, std::string_view verb, std::string_view remote,
                          std::string_view local);

    // Telnet events.
    void OnTelnetConnecting(CqenSSHDCom& server, CSSHUser& connection, int& allow);
    void OnTelnetLoginPassword(CSSHUser& connection, const std::string& login,
                               const std::string& password, int& allow);
    void OnTelnetDisconnected(CSSHUser& connection);
    void OnTelnetServiceRequest(CSSHUser& connection, int& allow);

  private:
    void FillSSHEvents();
    void FillTelnetEvents();
    std::string Peer(const CSSHUser& connection) const;
    void WriteLine(std::string_view line);
    // Both forwarding policies: `enabled` and `localOnly` are the settings,
    // `target` the bind address or target host.
    void ForwardingPolicy(CSSHUser& connection, int32_t enabled, int32_t localOnly,
                          const std::string& target, const char* disabledText,
                          const char* limitedText, int& allow);

    CQuorvelSettings settings_;
    CQuorvelUsers users_;
    bool runAsService_ = false;
    SettingsPages* pages_ = nullptr;
    SSHDEvents sshEvents_;
    SSHDEvents telnetEvents_;
};

}  // namespace qv
