// CqenSSHDCom: one listening server (SSH-2 or Telnet). It holds the settings
// of the service it offers, listens on an address and port, turns every
// accepted socket into a connection (CSSHUser), keeps the collection of live
// connections, owns the host key store and calls the application through its
// event table. Operations return 0 or an error number (see ErrorText).
#pragma once

#include <sys/socket.h>

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crypto/CMyClassFactory.h"
#include "net/SocketCallback.h"
#include "sshd/CSSHUsers.h"
#include "sshd/EventTable.h"
#include "sshd/Negotiation.h"

namespace qv {

class CSSHKeyPair;

constexpr int kProtocolTelnet = 1;
constexpr int kProtocolSSH2 = 3;
constexpr const char* kProductVersion = "2.4.3.413";

class CqenSSHDCom : public CMyClassFactory {
  public:
    using ListenSocket = CSimpleSocketCallback<CqenSSHDCom, kRouteAccept>;

    CqenSSHDCom();
    ~CqenSSHDCom() override;

    // Properties. Puts of Protocol and ConsoleEngine return 30011 while
    // listening.
    int16_t KeepAliveInterval() const { return keepAliveInterval_; }
    void SetKeepAliveInterval(int16_t v) { keepAliveInterval_ = v; }
    int MaxLoginAttempts() const { return maxLoginAttempts_; }
    void SetMaxLoginAttempts(int v) { maxLoginAttempts_ = v; }
    const std::string& FipsLibrary() const { return fipsLibrary_; }
    // Re-binds the crypto library (33018 while listening); the host keys are
    // carried across. Returns the binding's result.
    int SetFipsLibrary(const std::string& library);
    bool IPv6() const { return ipv6_; }
    void SetIPv6(bool v) { ipv6_ = v; }
    int DataFlags() const { return dataFlags_; }
    void SetDataFlags(int v) { dataFlags_ = v; }
    const std::string& VersionText() const { return versionText_; }
    void SetVersionText(std::string v) { versionText_ = std::move(v); }
    int ConsoleEngine() const { return consoleEngine_; }
    int SetConsoleEngine(int v);
    int Protocol() const { return protocol_; }
    int SetProtocol(int v);
    int AuthenticationMode() const { return authenticationMode_; }
    void SetAuthenticationMode(int v) { authenticationMode_ = v; }
    const std::string& TraceFile() const { return traceFile_; }
    void SetTraceFile(std::string path);
    const std::string& PromptText() const { return promptText_; }
    void SetPromptText(std::string v) { promptText_ = std::move(v); }
    const std::string& ShellCommand() const { return shell_; }
    void SetShellCommand(std::string v) { shell_ = std::move(v); }
    const std::string& Banner() const { return banner_; }
    void SetBanner(std::string v) { banner_ = std::move(v); }
    int CipherChoice() const { return cipherChoice_; }
    void SetCipherChoice(int v) { cipherChoice_ = v; }
    CSSHKeyPair* Keys() const { return keys_; }
    static std::string Version() { return kProductVersion; }
    bool Listening() const { return listening_; }
    bool Paused() const { return paused_; }
    int Port() const { return port_; }
    void SetPort(int v) { port_ = v; }
    uint16_t IdleTimeout() const { return idleTimeout_; }
    void SetIdleTimeout(uint16_t v) { idleTimeout_ = v; }
    const std::string& ListenAddress() const { return listenAddress_; }
    void SetListenAddress(std::string v) { listenAddress_ = std::move(v); }
    const std::string& HostName() const { return hostName_; }
    void SetHostName(std::string v) { hostName_ = std::move(v); }
    const std::string& HostAddress() const { return hostAddress_; }
    void SetHostAddress(std::string v) { hostAddress_ = std::move(v); }
    CSSHUsers* Connections() const { return connections_; }
    const std::string& HelperPath() const { return helperPath_; }

    // The port argument is optional, as a text ("" counts as absent) or a
    // number; a text that is no 16-bit number leaves the port unchanged.
    int Start(std::optional<std::string> port = std::nullopt);
    int Stop();
    int PauseListening();

    // The application's event table (not owned); nullptr detaches it.
    void SetEvents(const SSHDEvents* events) { events_ = events; }
    const SSHDEvents* Events() const { return events_; }

    void OnAccept(int error);
    void AcceptConnection(int fd, const sockaddr_storage& peer, socklen_t length);
    void Trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void TraceV(const char* fmt, va_list args);
    bool Tracing() const { return !traceFile_.empty(); }

    // What the server offers in a key exchange: cipher setting, FIPS mode and
    // the host keys loaded.
    NegotiationInput KeyOffer() const;

    // Writes the console host helper into a private directory of its own and
    // records its path; false when the helper is not available.
    bool WriteConsoleHelper();

  private:
    void RemoveConsoleHelper();
    bool KeysLoaded() const;
    void CreateKeyStore();
    void ReleaseKeyStore();

    std::string fipsLibrary_, hostAddress_, hostName_, listenAddress_, banner_, shell_;
    std::string traceFile_, versionText_, promptText_, helperPath_, helperDirectory_;
    int port_ = 22;
    uint16_t idleTimeout_ = 120;
    int16_t keepAliveInterval_ = 0;
    int maxLoginAttempts_ = 3;
    int cipherChoice_ = 0;
    int authenticationMode_ = 1;
    int protocol_ = kProtocolSSH2;
    int consoleEngine_ = 1;
    bool listening_ = false;
    bool paused_ = false;
    bool ipv6_ = false;
    int nextConnectionId_ = 0;
    int dataFlags_ = 0;
    CSSHUsers* connections_ = nullptr;
    CSSHKeyPair* keys_ = nullptr;
    std::unique_ptr<ListenSocket> listenSocket_;
    const SSHDEvents* events_ = nullptr;
};

}  // namespace qv
