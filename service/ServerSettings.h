// ServerSettings and UserRecord: the fixed-layout records of the settings.
//
// Both records are plain bytes: their in-memory image is also the body of the
// legacy binary settings file "QuorvelService.cfg", so member order, widths and
// padding are part of that file format (checked by the static_asserts in
// ServerSettings.cpp). Integers are 32-bit little-endian; text fields are
// zero-terminated single-byte strings cut to their width minus one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qv {

struct ServerSettings {
    char TelnetListenAddress[256];
    int32_t TelnetListenPort;
    int32_t TelnetMaxConnections;  // 0 = no limit
    int32_t TelnetTimeout;         // idle seconds, 0 = none
    char TelnetBanner[261];        // a text file name, or the banner text itself
    char TelnetCMD[261];
    char Padding1[2];
    int32_t TelnetRun;
    char SSHListenAddress[256];
    int32_t SSHListenPort;
    int32_t SSHMaxConnections;
    int32_t SSHTimeout;
    char SSHBanner[261];
    char SSHCMD[261];
    char Padding2[2];
    int32_t SSHRun;
    int32_t SSHCiphers;        // see EffectiveCipherChoice
    int32_t SSHMACs;           // shown and stored only; see MacChoiceShown
    int32_t SSHPasswordAuth;   // 0 Allowed, 1 Disabled, 2 Required
    int32_t SSHPublickeyAuth;  // 0 Allowed, 1 Disabled, 2 Required
    char SSHPublickeyPath[261];
    char Padding3[3];
    int32_t Reserved;  // 9 by default, never read
    char RSAKeyPath[261];
    char DSAKeyPath[261];
    char ECDSAKeyPath[261];
    char Padding4[1];
    int32_t SSHLocalTunnel;
    int32_t SSHLocalTunnelOnly;
    int32_t SSHRemoteTunnel;
    int32_t SSHRemoteTunnelOnly;
    char SFTPHomePath[261];
    char Padding5[3];
    int32_t HostRestrictionsAllow;  // 1 = allow list, 0 = refuse list
    char HostRestrictions[2048];    // patterns separated by CR LF
    int32_t LogEvents;
    char LogFilePath[261];
    char Padding6[3];
    int32_t LogResolveIP;
    int32_t TelnetNewConsole;
    int32_t SSHNewConsole;
    int32_t UpdateCheckOnStartup;
    int32_t UpdateDontPrompt;
    int32_t UpdateShowMessages;  // shown and stored only
    int32_t UpdateLastMessageID;
};

// Authorization kinds of an account.
enum : int32_t {
    kAuthNT = 0,         // "NT authentication": system account check
    kAuthPassword = 1,   // "Password stored as SHA1 hash"
    kAuthPublicKey = 2,  // "Public key (SSH only)"
};

struct UserRecord {
    char Name[256];              // login, compared case-insensitively
    uint8_t PasswordDigest[20];  // SHA-1 of the password, kind 1 only
    int32_t Auth;
    char Domain[256];
    int32_t Shell;
    int32_t SFTP;
    int32_t Tunnel;
};

inline constexpr size_t kServerSettingsSize = 5288;
inline constexpr size_t kUserRecordSize = 548;
// Longest path the settings hold (field width minus terminator).
inline constexpr size_t kMaxPath = 260;

// The text of a fixed-width field, up to its terminator or its width.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
    return {field, strnlen(field, N)};
}

// Stores `text` cut to N-1 bytes (and at an embedded NUL) and zeroes the rest
// of the field, so that images written to disk hold no stale bytes.
template <size_t N>
void SetFieldText(char (&field)[N], std::string_view text) {
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

// Zero-fills the record and applies the defaults. `programDirectory` ends in
// "/" (or is empty when it is unknown); the shell comes from $SHELL, else
// "/bin/sh".
void ApplyDefaults(ServerSettings& s, std::string_view programDirectory);

// Forces a terminator into the last byte of every text field. Images read from
// a binary file need this before any field is used as a C string.
void TerminateTextFields(ServerSettings& s);
void TerminateTextFields(UserRecord& u);

// `SSHCiphers` as the server uses it: the known choices (0, 2-8, 99) pass,
// anything else counts as 0 ("Any").
int32_t EffectiveCipherChoice(int32_t stored);

// How the settings window shows `SSHMACs`: MD5 unless the value is 1, HMAC
// when it is 1 or 2.
struct MacChoice {
    bool md5;
    bool hmac;
};
MacChoice MacChoiceShown(int32_t stored);
// The value stored for the two check boxes; with neither checked the previous
// value stays.
int32_t MacChoiceStored(MacChoice shown, int32_t previous);

}  // namespace qv
