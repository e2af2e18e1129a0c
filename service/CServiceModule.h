// CServiceModule: the QuorvelService process. It reads the command line,
// registers and unregisters the program (registration file, systemd unit),
// generates host keys, and otherwise runs: as a system service when it is
// registered as one and started by systemd, else as an ordinary program. In
// both roles it creates the Telnet and the SSH server objects, connects them
// to the event handler, starts those whose run flag is set and serves until
// SIGTERM or SIGINT.
//
// One instance per process; everything runs on the thread that calls Main.
#pragma once

#include <memory>
#include <string>

#include "service/CQuorvelHandler.h"
#include "service/CommandLine.h"

namespace qv {

class CqenSSHDCom;
class EventLoop;

class CServiceModule {
  public:
    // `programDirectory` holds the settings, the keys and the registration
    // file (see ProgramDirectory()).
    explicit CServiceModule(std::string programDirectory);
    ~CServiceModule();
    CServiceModule(const CServiceModule&) = delete;
    CServiceModule& operator=(const CServiceModule&) = delete;

    // The whole program: the verb of the command line, or Run. Returns the
    // process's exit code.
    int Main(int argc, const char* const* argv);

    // "RegServer" (asService false) and "Service": 0 or an errno value.
    int RegisterServer(bool asService);
    // "UnregServer": removes the registration and the unit; always 0.
    int UnregisterServer();
    // "KeyGen": DSA 1024, RSA 1024 and ECDSA P-384 host keys, saved in the
    // program directory and recorded in the settings; always 0.
    int KeyGen();
    // No verb: requires the registration; returns ENOENT (with a line on
    // standard error) when the program is not registered.
    int Run();

    // Operations of the settings window. Start returns the server's result.
    int StartSSHServer();
    int StartTelnetServer();
    void StopSSHServer();
    void StopTelnetServer();
    // Idle time-out, cipher choice, authentication mode, banner and shell of a
    // running server; address, port, console engine and keys need a restart.
    void ApplySSHLiveSettings();
    void ApplyTelnetLiveSettings();
    bool SSHActive() const;
    bool TelnetActive() const;
    int SSHConnectionCount() const;
    int TelnetConnectionCount() const;
    void UpdateTrayTip();
    const std::string& TrayTip() const { return trayTip_; }

    CQuorvelHandler& Handler() { return handler_; }
    bool RunAsService() const { return runAsService_; }
    CqenSSHDCom* SSHServer() const { return ssh_; }
    CqenSSHDCom* TelnetServer() const { return telnet_; }

    // The steps Run takes around its loop, on a thread with an EventLoop:
    // load the settings, create both servers with their event tables and
    // start those whose run flag is set; and at the end log, detach, stop and
    // release both (Telnet first).
    void InitializeApplication();
    void Shutdown();

  private:
    void MainBody(EventLoop& loop);
    void ConfigureSSH(bool live);
    void ConfigureTelnet(bool live);

    std::string directory_;
    bool runAsService_ = true;
    CQuorvelHandler handler_;
    CqenSSHDCom* telnet_ = nullptr;
    CqenSSHDCom* ssh_ = nullptr;
    std::string trayTip_;
};

}  // namespace qv
