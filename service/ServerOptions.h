// How the settings become properties of a server object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Authentication mode of the SSH server: public key only (2) when passwords
// are Disabled, else password only (1) when public keys are Disabled, else
// both (0). With both Disabled the password setting wins.
int AuthenticationModeFor(int32_t passwordAuth, int32_t publickeyAuth);

// A banner setting names a text file or is the text itself: the content of
// the regular file it names (at most kMaxBannerFileSize bytes, read in blocks
// of 16383), else the setting's own text.
inline constexpr size_t kMaxBannerFileSize = 32 * 1024;
std::string BannerFromSetting(std::string_view setting);

// Whether a port setting is a TCP port (0 lets the system choose).
bool ValidListenPort(int32_t port);

// The tray tip: "SSH active on <address>" or "SSH not active.", then
// "\r\nTelnet active on <address>" or "\r\nTelnet not active.", cut to 127
// characters.
inline constexpr size_t kMaxTrayTip = 127;
std::string TrayTipText(bool sshActive, std::string_view sshAddress, bool telnetActive,
                        std::string_view telnetAddress);

}  // namespace qv
