/*
 * Pins the byte layout of the settings records at compile time and supplies helpers around them.
 * These cover the defaults for a fresh record and the terminators forced into images read from
 * disk. They also map the stored cipher and MAC values to what the server and the settings window
 * use.
 */
#include "service/ServerSettings.h"

#include <bit>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace qv {

// The binary settings file is the raw image of these records on a
// little-endian machine; any change of layout breaks existing files.
static_assert(std::endian::native == std::endian::little);
static_assert(std::is_standard_layout_v<ServerSettings> &&
              std::is_trivially_copyable_v<ServerSettings>);
static_assert(std::is_standard_layout_v<UserRecord> && std::is_trivially_copyable_v<UserRecord>);
static_assert(sizeof(ServerSettings) == kServerSettingsSize);
static_assert(sizeof(UserRecord) == kUserRecordSize);

// Each check names its field in the failure message. Odd offsets work because char arrays need no
// alignment, and the padding members put every int32_t back on a multiple of 4. For example, 268 +
// 261 + 261 = 790, and 2 bytes of padding place TelnetRun at 792.
#define QV_AT(field, offset) static_assert(offsetof(ServerSettings, field) == (offset), #field)
QV_AT(TelnetListenAddress, 0);
QV_AT(TelnetListenPort, 256);
QV_AT(TelnetMaxConnections, 260);
QV_AT(TelnetTimeout, 264);
QV_AT(TelnetBanner, 268);
QV_AT(TelnetCMD, 529);
QV_AT(TelnetRun, 792);
QV_AT(SSHListenAddress, 796);
QV_AT(SSHListenPort, 1052);
QV_AT(SSHMaxConnections, 1056);
QV_AT(SSHTimeout, 1060);
QV_AT(SSHBanner, 1064);
QV_AT(SSHCMD, 1325);
QV_AT(SSHRun, 1588);
QV_AT(SSHCiphers, 1592);
QV_AT(SSHMACs, 1596);
QV_AT(SSHPasswordAuth, 1600);
QV_AT(SSHPublickeyAuth, 1604);
QV_AT(SSHPublickeyPath, 1608);
QV_AT(Reserved, 1872);
QV_AT(RSAKeyPath, 1876);
QV_AT(DSAKeyPath, 2137);
QV_AT(ECDSAKeyPath, 2398);
QV_AT(SSHLocalTunnel, 2660);
QV_AT(SSHLocalTunnelOnly, 2664);
QV_AT(SSHRemoteTunnel, 2668);
QV_AT(SSHRemoteTunnelOnly, 2672);
QV_AT(SFTPHomePath, 2676);
QV_AT(HostRestrictionsAllow, 2940);
QV_AT(HostRestrictions, 2944);
QV_AT(LogEvents, 4992);
QV_AT(LogFilePath, 4996);
QV_AT(LogResolveIP, 5260);
QV_AT(TelnetNewConsole, 5264);
QV_AT(SSHNewConsole, 5268);
QV_AT(UpdateCheckOnStartup, 5272);
QV_AT(UpdateDontPrompt, 5276);
QV_AT(UpdateShowMessages, 5280);
QV_AT(UpdateLastMessageID, 5284);
#undef QV_AT
static_assert(offsetof(UserRecord, Name) == 0);
static_assert(offsetof(UserRecord, PasswordDigest) == 256);
static_assert(offsetof(UserRecord, Auth) == 276);
static_assert(offsetof(UserRecord, Domain) == 280);
static_assert(offsetof(UserRecord, Shell) == 536);
static_assert(offsetof(UserRecord, SFTP) == 540);
static_assert(offsetof(UserRecord, Tunnel) == 544);

void ApplyDefaults(ServerSettings& s, std::string_view programDirectory) {
    // Zeroing first makes the padding and every field not set below zero. So MaxConnections and
    // Timeout start at 0, meaning no limit and no idle time-out.
    std::memset(&s, 0, sizeof s);
    SetFieldText(s.TelnetListenAddress, "0.0.0.0");
    SetFieldText(s.SSHListenAddress, "0.0.0.0");
    s.TelnetListenPort = 23;
    s.SSHListenPort = 22;

    const char* shell = std::getenv("SHELL");
    // An empty $SHELL counts as unset.
    std::string_view shellText = shell != nullptr && *shell != '\0' ? shell : "/bin/sh";
    SetFieldText(s.TelnetCMD, shellText);
    SetFieldText(s.SSHCMD, shellText);

    s.TelnetRun = 0;
    s.SSHRun = 1;
    s.SSHCiphers = 0;
    // 65535 is neither 1 nor 2, so the settings window shows MD5 checked and HMAC unchecked.
    s.SSHMACs = 65535;
    s.Reserved = 9;
    SetFieldText(s.SSHPublickeyPath, programDirectory);
    SetFieldText(s.SFTPHomePath, "$HOME/");

    // The directory part is cut so that the file name always fits.
    std::string log(programDirectory.substr(0, 248));
    log += "quorvel.log";
    SetFieldText(s.LogFilePath, log);

    s.TelnetNewConsole = 1;
    s.SSHNewConsole = 1;
    s.UpdateCheckOnStartup = 1;
    s.UpdateShowMessages = 1;
    s.UpdateDontPrompt = 0;
    s.UpdateLastMessageID = 0;
}

namespace {
template <size_t N>
void Terminate(char (&field)[N]) {
    field[N - 1] = '\0';
}
}  // namespace

void TerminateTextFields(ServerSettings& s) {
    Terminate(s.TelnetListenAddress);
    Terminate(s.TelnetBanner);
    Terminate(s.TelnetCMD);
    Terminate(s.SSHListenAddress);
    Terminate(s.SSHBanner);
    Terminate(s.SSHCMD);
    Terminate(s.SSHPublickeyPath);
    Terminate(s.RSAKeyPath);
    Terminate(s.DSAKeyPath);
    Terminate(s.ECDSAKeyPath);
    Terminate(s.SFTPHomePath);
    Terminate(s.HostRestrictions);
    Terminate(s.LogFilePath);
}

// PasswordDigest is binary and gets no terminator.
void TerminateTextFields(UserRecord& u) {
    Terminate(u.Name);
    Terminate(u.Domain);
}

int32_t EffectiveCipherChoice(int32_t stored) {
    switch (stored) {
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 99:
            return stored;
        // For example, 1 or 9 becomes 0, the same as the stored default.
        default:
            return 0;
    }
}

MacChoice MacChoiceShown(int32_t stored) {
    return {stored != 1, stored == 1 || stored == 2};
}

int32_t MacChoiceStored(MacChoice shown, int32_t previous) {
    // Checking MD5 alone stores 65536, which MacChoiceShown reads back as MD5 only. So the default
    // 65535, saved with its boxes unchanged, becomes 65536.
    if (shown.md5 && shown.hmac) return 2;
    if (shown.hmac) return 1;
    if (shown.md5) return 65536;
    return previous;
}

}  // namespace qv
