// The per-user authorized-key file of public-key logins: one file per login
// in the public key folder, one key per line as "<type> <base64 blob>", with
// anything after a second space taken as a comment.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The file for login under the public key folder setting. A setting that
// contains "$HOME" names a folder below the user's home directory: home
// followed by the setting from its sixth character on. Empty when the login
// could name a path outside the folder ("", ".", "..", or containing "/").
std::string AuthorizedKeyFile(std::string_view folderSetting, std::string_view home,
                              std::string_view login);

// True when a line of file, cut at its second space, equals presentedKey
// ("<type> <base64 blob>") byte for byte. A missing or unreadable file, or
// one over 4 MiB, accepts nothing.
bool AuthorizedKeyAccepted(const std::string& file, std::string_view presentedKey);

}  // namespace qv
