// The settings files: "QuorvelService.ini" (the INI text written by this
// program) and the legacy fixed-layout "QuorvelService.cfg".
//
// INI layout, in the order written: "Telnet server", "SSH server" (with
// ECDSAKeyPath right after DSAKeyPath), "SSH tunneling", "SFTP", "Access
// filtering", "Logging", "Automatic updates", "Users" (UserCount), then one
// section "User<i>" per account counted from 0.
//
// Binary layout (little-endian): uint32 block length L (written as 5288), L
// bytes of the ServerSettings image, uint32 user count N, N UserRecord images
// of 548 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/CQuorvelUser.h"
#include "service/IniFile.h"
#include "service/ServerSettings.h"

namespace qv {

enum class StorageMode { Ini, Binary };

inline constexpr std::string_view kIniFileName = "QuorvelService.ini";
inline constexpr std::string_view kBinaryFileName = "QuorvelService.cfg";
// A settings file beyond this size is read only up to it.
inline constexpr size_t kMaxIniFileSize = 16u << 20;

// `Password` encoding: 40 upper-case hex digits of the digest, then two of the
// low 8 bits of the sum of its bytes.
std::string EncodePasswordDigest(const uint8_t (&digest)[20]);
// Accepts exactly 42 hex digits (either case) whose check byte matches;
// anything else is rejected and leaves `digest` untouched.
bool DecodePasswordDigest(std::string_view text, uint8_t (&digest)[20]);

// `HostRestrictions` encoding: every CR becomes "\" and every LF "/", so the
// list fits one line; decoding turns every "\" into CR and every "/" into LF.
std::string EncodeHostRestrictions(std::string_view list);
std::string DecodeHostRestrictions(std::string_view text);

// The complete INI text for a record and its accounts.
std::string FormatSettingsIni(const ServerSettings& s, const CQuorvelUsers& users);
// Reads every key into `s`, whose current values are the defaults of missing
// keys; values are cut to their field widths. Replaces the accounts with the
// "User<i>" sections for i below UserCount; a UserCount beyond the number of
// sections in the file is treated as that number.
void ReadSettingsIni(const IniFile& ini, ServerSettings& s, CQuorvelUsers& users);

// The complete binary file for a record and its accounts.
std::string FormatSettingsBinary(const ServerSettings& s, const CQuorvelUsers& users);

// Load: `stored` gets the defaults for `directory`, then the INI file when it
// can be opened (mode INI), else the binary file (mode binary). Returns 1 when
// one of them was read; 0 with the defaults, no accounts and mode INI when
// neither exists.
int LoadSettingsFile(const std::string& directory, ServerSettings& stored, CQuorvelUsers& users,
                     StorageMode& mode);

// Writes `stored` and the accounts in the given mode. The new file replaces
// the old one only once it is completely written, and is readable by its
// owner alone (it holds password digests). Returns 1 on success, 0 when the
// file cannot be written completely (the old file then stays).
int SaveSettingsFile(const std::string& directory, const ServerSettings& stored,
                     const CQuorvelUsers& users, StorageMode mode);

// Sets UpdateLastMessageID alone in the INI file, keeping everything else in
// it. Returns 1 on success, 0 when the file cannot be written.
int SaveLastMessageIdToIni(const std::string& directory, int32_t id);

}  // namespace qv
