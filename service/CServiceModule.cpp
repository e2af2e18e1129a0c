/*
 * Runs the program either as a one-shot command or as the long-running server process. Main acts
 * on one verb: register or unregister (registration file and systemd unit), generate host keys
 * into the settings, or, with no verb, run. Running needs a registration, sets up the crypto
 * library and system log, then drives one event loop: InitializeApplication loads the settings and
 * creates both server objects wired to the handler's event tables, the loop runs until SIGTERM or
 * SIGINT, and Shutdown detaches and releases both servers. The start, stop and apply methods read
 * the handler's active settings at the time of the call and refresh the tray tip text.
 */
#include "service/CServiceModule.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/CryptoTable.h"
#include "crypto/HostKey.h"
#include "crypto/SSHKeyPair.h"
#include "net/EventLoop.h"
#include "net/WinsockErrors.h"
#include "platform/Registration.h"
#include "platform/SystemLog.h"
#include "platform/Systemd.h"
#include "service/ServerOptions.h"
#include "sshd/CSSHUsers.h"
#include "sshd/CqenSSHDCom.h"
#include "sshd/ErrorText.h"

namespace qv {

namespace {

// Messages of registration and removal go where an administrator running
// the command sees them.
void Report(const char* text, int error) {
    // An error of 0 prints the message without system error text.
    if (error != 0)
        std::fprintf(stderr, "%s: %s (%s)\n", kServiceName, text, std::strerror(error));
    else
        std::fprintf(stderr, "%s: %s\n", kServiceName, text);
}

std::string ExecutablePath() {
    std::vector<char> buffer(4096);
    // readlink does not add a terminator, and a result that fills the whole buffer may be cut
    // short, so that case and any failure give an empty path.
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
    return std::string(buffer.data(), static_cast<size_t>(n));
}

int RemoveService() {
    int error = RemoveServiceUnit();
    if (error != 0) Report("Service could not be deleted", error);
    return error;
}

int Connections(const CqenSSHDCom* server) {
    int16_t count = 0;
    // A null server, or one without a connection list, counts as 0 connections.
    if (server && server->Connections()) server->Connections()->Count(&count);
    return count;
}

}  // namespace

CServiceModule::CServiceModule(std::string programDirectory)
    : directory_(programDirectory), handler_(std::move(programDirectory)) {}

CServiceModule::~CServiceModule() {
    // After MainBody has already shut down, both server pointers are null and this call does
    // nothing more.
    Shutdown();
}

int CServiceModule::Main(int argc, const char* const* argv) {
    switch (ParseVerb(JoinArguments(argc, argv))) {
        case Verb::UnregServer:
            return UnregisterServer();
        case Verb::RegServer:
            return RegisterServer(false);
        case Verb::Service:
            return RegisterServer(true);
        case Verb::KeyGen:
            return KeyGen();
        // No verb falls through to running the servers.
        case Verb::None:
            break;
    }
    return Run();
}

// ---- registration ----

int CServiceModule::RegisterServer(bool asService) {
    if (directory_.empty()) {
        Report("Couldn't find the program directory", 0);
        return ENOENT;
    }
    // Any existing unit is removed first, so switching between RegServer and Service starts from
    // no unit; a removal error stops before anything is written.
    int error = RemoveService();
    if (error != 0) return error;

    error = WriteRegistration(directory_, RegistrationText(asService, directory_));
    if (error != 0) {
        Report("Couldn't write the registration file", error);
        return error;
    }
    if (asService) {
        const char* home = std::getenv("QUORVEL_HOME");
        // A QUORVEL_HOME that is set but empty counts as unset; the unit text is only told whether
        // to set it.
        bool setHome = home != nullptr && *home != '\0';
        error = InstallServiceUnit(ServiceUnitText(ExecutablePath(), directory_, setHome));
        if (error != 0) {
            Report("Couldn't create service", error);
            return error;
        }
    }
    return 0;
}

int CServiceModule::UnregisterServer() {
    if (!directory_.empty()) {
        // Errors are reported but not returned: unregistering exits 0 and still tries to remove
        // the service unit.
        int error = RemoveRegistration(directory_);
        if (error != 0) Report("Couldn't remove the registration file", error);
    }
    RemoveService();
    return 0;
}

// ---- host keys ----

int CServiceModule::KeyGen() {
    // Without a program directory there is nowhere to write key files, so it returns success
    // without keys.
    if (directory_.empty()) return 0;
    BindCryptoProvider(nullptr);
    InitCryptoLibrary();
    {
        // A server object is made only to reach its key pair; it is released through Release, not
        // deleted.
        auto* server = new CqenSSHDCom;
        CSSHKeyPair* keys = server->Keys();
        struct Job {
            int type;
            int bits;
            const char* file;
            // Member pointer to the 261-char settings field that records this key's file path.
            char (ServerSettings::*field)[261];
        };
        const Job jobs[] = {
            {kKeyDSA, 1024, "DSAKey.cfg", &ServerSettings::DSAKeyPath},
            {kKeyRSA, 1024, "RSAKey.cfg", &ServerSettings::RSAKeyPath},
            {kKeyEC, 384, "ECDSAKey.cfg", &ServerSettings::ECDSAKeyPath},
        };
        for (const Job& job : jobs) {
            std::string path = directory_ + job.file;
            // A type that fails to generate or save is skipped with its settings path unchanged,
            // and the remaining types are still tried.
            if (keys->Generate(job.type, job.bits) != 0) continue;
            if (keys->Save(job.type, path, std::nullopt) != 0) continue;
            // A path the field cannot hold whole is not recorded cut short.
            if (path.size() > kMaxPath) continue;
            // The settings are reloaded before each change and saved right after it, so each key's
            // path is written over the file's current content and paths recorded by earlier jobs
            // are kept.
            handler_.LoadSettings();
            SetFieldText(handler_.Active().*(job.field), path);
            handler_.SaveSettings();
        }
        server->Release();
    }
    CleanupCryptoLibrary();
    return 0;
}

// ---- run ----

int CServiceModule::Run() {
    Registration registration;
    // With no program directory, ENOENT takes the same path as a missing registration.
    int error = directory_.empty() ? ENOENT : ReadRegistration(directory_, registration);
    if (error != 0) {
        std::fprintf(stderr,
                     "%s is not registered in %s; register it once with \"%s RegServer\" "
                     "(or \"%s Service\" to run it under systemd)\n",
                     kServiceName,
                     directory_.empty() ? "(no program directory)" : directory_.c_str(),
                     kServiceName, kServiceName);
        return error;
    }
    BindCryptoProvider(nullptr);
    InitCryptoLibrary();

    // The service role needs systemd's side as well: started by hand, a
    // program registered as a service runs as an ordinary program.
    runAsService_ = registration.localService && NotifySocketPresent();
    handler_.SetRunAsService(runAsService_);
    OpenSystemLog(!runAsService_);
    {
        EventLoop loop;
        MainBody(loop);
    }
    if (runAsService_) SystemLogInfo("Service stopped");
    CloseSystemLog();
    CleanupCryptoLibrary();
    return 0;
}

void CServiceModule::MainBody(EventLoop& loop) {
    SystemLogInfo("Service started");
    // A write to a peer that has closed would otherwise end the process with SIGPIPE; ignored, it
    // becomes a write error instead.
    signal(SIGPIPE, SIG_IGN);
    // Watched before the servers start, so that a stop request during the
    // start is not lost; it is handled once the loop runs.
    auto stop = [&loop] {
        SdNotify("STOPPING=1");
        loop.Stop();
    };
    loop.OnSignal(SIGTERM, stop);
    loop.OnSignal(SIGINT, stop);
    // Outside the service role SIGHUP keeps its default action.
    if (runAsService_) loop.OnSignal(SIGHUP, [] { SystemLogInfo("Bad service request"); });

    InitializeApplication();
    // Ready once the servers listen, so that units ordered after this one
    // find them listening.
    SdNotify("READY=1");
    loop.Run();
    // Stops the servers while the loop and handler still exist.
    Shutdown();
}

void CServiceModule::InitializeApplication() {
    handler_.LoadSettings();
    // Both server objects exist from here on even when a server is not started, so a later Start
    // call has an object to configure.
    telnet_ = new CqenSSHDCom;
    ssh_ = new CqenSSHDCom;
    telnet_->SetEvents(&handler_.TelnetEvents());
    ssh_->SetEvents(&handler_.SSHEvents());
    if (handler_.Active().TelnetRun == 1) StartTelnetServer();
    if (handler_.Active().SSHRun == 1) StartSSHServer();
    UpdateTrayTip();
}

void CServiceModule::Shutdown() {
    if (telnet_) {
        handler_.LogText("Telnet server stopped.");
        // Events are detached before Stop, so whatever Stop triggers is not delivered to the
        // handler's tables.
        telnet_->SetEvents(nullptr);
        telnet_->Stop();
        telnet_->Release();
        telnet_ = nullptr;
    }
    if (ssh_) {
        handler_.LogText("SSH server stopped.");
        ssh_->SetEvents(nullptr);
        ssh_->Stop();
        ssh_->Release();
        ssh_ = nullptr;
    }
}

// ---- the servers ----

void CServiceModule::ConfigureSSH(bool live) {
    const ServerSettings& s = handler_.Active();
    // Port, address, protocol and console engine are set only before a start; a live apply changes
    // only timeout, ciphers, authentication mode, banner and shell.
    if (!live) {
        ssh_->SetPort(s.SSHListenPort);
        ssh_->SetListenAddress(std::string(FieldText(s.SSHListenAddress)));
        ssh_->SetProtocol(kProtocolSSH2);
        ssh_->SetConsoleEngine(s.SSHNewConsole);
    }
    ssh_->SetIdleTimeout(static_cast<uint16_t>(s.SSHTimeout));
    ssh_->SetCipherChoice(EffectiveCipherChoice(s.SSHCiphers));
    ssh_->SetAuthenticationMode(AuthenticationModeFor(s.SSHPasswordAuth, s.SSHPublickeyAuth));
    // An emptied setting takes the banner away too.
    std::string_view banner = FieldText(s.SSHBanner);
    ssh_->SetBanner(banner.empty() ? std::string() : BannerFromSetting(banner));
    std::string_view shell = FieldText(s.SSHCMD);
    // An empty shell setting leaves the server's current command in place, unlike the banner,
    // which is cleared.
    if (!shell.empty()) ssh_->SetShellCommand(std::string(shell));
}

void CServiceModule::ConfigureTelnet(bool live) {
    const ServerSettings& s = handler_.Active();
    if (!live) {
        telnet_->SetPort(s.TelnetListenPort);
        telnet_->SetListenAddress(std::string(FieldText(s.TelnetListenAddress)));
        telnet_->SetProtocol(kProtocolTelnet);
        telnet_->SetConsoleEngine(s.TelnetNewConsole);
    }
    telnet_->SetIdleTimeout(static_cast<uint16_t>(s.TelnetTimeout));
    std::string_view banner = FieldText(s.TelnetBanner);
    telnet_->SetBanner(banner.empty() ? std::string() : BannerFromSetting(banner));
    std::string_view shell = FieldText(s.TelnetCMD);
    if (!shell.empty()) telnet_->SetShellCommand(std::string(shell));
}

int CServiceModule::StartSSHServer() {
    if (!ssh_) return 0;
    const ServerSettings& s = handler_.Active();
    ConfigureSSH(false);
    // Key files that are missing or unreadable are passed over; Start decides
    // whether the keys that did load are enough. Only regular files are read,
    // so that a FIFO or device named by mistake cannot hold the start.
    for (const char* path : {s.RSAKeyPath, s.DSAKeyPath, s.ECDSAKeyPath}) {
        // A field may lack a terminator, so its length is bounded by the field size; all three are
        // char[261], as the member pointers in KeyGen show, so the RSA field's size serves for
        // each.
        std::string file(path, strnlen(path, sizeof s.RSAKeyPath));
        struct stat st {};
        if (!file.empty() && ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ssh_->Keys()->Load(file, std::nullopt);
    }
    // A port outside 0-65535 would otherwise be cut to some other port.
    int result = ValidListenPort(s.SSHListenPort) ? ssh_->Start() : WSAEINVAL;
    // Success is judged by Listening rather than by the result code, so the log line matches the
    // server's actual state.
    if (ssh_->Listening())
        handler_.LogText("SSH server started.");
    else
        handler_.LogText("Error in starting SSH server: " + ErrorText(result));
    UpdateTrayTip();
    return result;
}

int CServiceModule::StartTelnetServer() {
    if (!telnet_) return 0;
    const ServerSettings& s = handler_.Active();
    ConfigureTelnet(false);
    // The port is checked here as in StartSSHServer; an out-of-range port gives WSAEINVAL without
    // starting.
    int result = ValidListenPort(s.TelnetListenPort) ? telnet_->Start() : WSAEINVAL;
    if (telnet_->Listening())
        handler_.LogText("Telnet server started.");
    else
        handler_.LogText("Error in starting telnet server: " + ErrorText(result));
    UpdateTrayTip();
    return result;
}

void CServiceModule::StopSSHServer() {
    if (ssh_) ssh_->Stop();
    UpdateTrayTip();
}

void CServiceModule::StopTelnetServer() {
    if (telnet_) telnet_->Stop();
    UpdateTrayTip();
}

void CServiceModule::ApplySSHLiveSettings() {
    if (ssh_) ConfigureSSH(true);
    UpdateTrayTip();
}

void CServiceModule::ApplyTelnetLiveSettings() {
    if (telnet_) ConfigureTelnet(true);
    UpdateTrayTip();
}

bool CServiceModule::SSHActive() const {
    return ssh_ && ssh_->Listening();
}

bool CServiceModule::TelnetActive() const {
    return telnet_ && telnet_->Listening();
}

int CServiceModule::SSHConnectionCount() const {
    return Connections(ssh_);
}

int CServiceModule::TelnetConnectionCount() const {
    return Connections(telnet_);
}

void CServiceModule::UpdateTrayTip() {
    const ServerSettings& s = handler_.Active();
    // The tip is built from the listening state and the active listen addresses at the time of the
    // call, so each start, stop or apply refreshes it.
    trayTip_ = TrayTipText(SSHActive(), FieldText(s.SSHListenAddress), TelnetActive(),
                           FieldText(s.TelnetListenAddress));
}

}  // namespace qv
