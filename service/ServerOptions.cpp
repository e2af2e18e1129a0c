/*
 * Turns stored settings into what a server object is given: an authentication mode from the two
 * authentication settings, banner text from a file or from the setting itself, a check of the
 * listen port, and the text of the tray tip.
 */
#include "service/ServerOptions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv {

namespace {
constexpr size_t kBannerBlock = 16383;
}

int AuthenticationModeFor(int32_t passwordAuth, int32_t publickeyAuth) {
    if (passwordAuth == 1) return 2;
    if (publickeyAuth == 1) return 1;
    return 0;
}

std::string BannerFromSetting(std::string_view setting) {
    std::string path(setting);
    // Non-blocking, so that a FIFO cannot hold the server; only a regular file
    // counts as a banner file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // A setting that cannot be opened, such as literal banner text, is returned as the banner
    // itself.
    if (fd < 0) return path;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return path;
    }
    std::string text;
    char block[kBannerBlock];
    // Reads until end of file, an error or 32768 bytes, and retries on EINTR. A 40000-byte file
    // gives its first 32768 bytes, and an empty regular file gives an empty banner.
    while (text.size() < kMaxBannerFileSize) {
        size_t want = std::min(kBannerBlock, kMaxBannerFileSize - text.size());
        ssize_t n = ::read(fd, block, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(block, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

bool ValidListenPort(int32_t port) {
    return port >= 0 && port <= 65535;
}

std::string TrayTipText(bool sshActive, std::string_view sshAddress, bool telnetActive,
                        std::string_view telnetAddress) {
    std::string tip = sshActive ? "SSH active on " + std::string(sshAddress) : "SSH not active.";
    tip += telnetActive ? "\r\nTelnet active on " + std::string(telnetAddress)
                        : std::string("\r\nTelnet not active.");
    if (tip.size() > kMaxTrayTip) tip.resize(kMaxTrayTip);
    return tip;
}

}  // namespace qv
