// The paths an account gets from the settings: its home directory (the root of
// its SFTP and shell sessions) and its authorized-key file.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Longest run of environment substitutions HomeDirectoryFor performs. Values
// that refer to themselves would otherwise expand for ever.
inline constexpr int kMaxEnvironmentSubstitutions = 64;

// `setting` with its first "$HOME" replaced by `profileDirectory` (which may
// be empty); unchanged when it holds no "$HOME".
std::string ReplaceHomeReference(std::string_view setting, std::string_view profileDirectory);

// Expands %NAME% references with the server's own environment: the first
// reference is replaced by the variable's value (nothing when it is not
// defined) and the scan starts again from the beginning, so that values that
// hold references are expanded too. A "%" without a closing "%" ends the
// expansion and stays. The result is cut to 260 characters.
std::string ExpandEnvironmentReferences(std::string_view text);

// The home directory of `login` for the `SFTPHomePath` setting: the setting
// (at most 260 characters) with "$HOME" standing for the system account's
// home directory (empty when `login` is no system account, so "$HOME/" gives
// "/"), then environment references expanded; at most 260 characters.
std::string HomeDirectoryFor(std::string_view sftpHomePath, std::string_view login);

// The authorized-key file of `login`: the `SSHPublickeyPath` folder (at most
// 260 characters, "$HOME" as in HomeDirectoryFor, no environment expansion),
// a "/" unless it ends in one, then the login as stored, without extension.
std::string PublicKeyFilePath(std::string_view publicKeyFolder, std::string_view login);

// Whether the authorized-key file at `path` lists `offeredKey` ("type base64",
// one space, no comment): a line matches when its text up to the second space
// (or its end) equals the offered key byte for byte; lines without a space
// never match. A missing or unreadable file, or anything but a regular file,
// lists nothing.
bool KeyFileLists(const std::string& path, std::string_view offeredKey);

}  // namespace qv
