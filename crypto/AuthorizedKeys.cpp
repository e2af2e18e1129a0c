/*
 * Maps a login to its authorized-key file and checks a presented key against that file. The whole
 * file is first read into a PacketBuffer, and then each line, cut at its second space, is compared
 * with the key.
 */
#include "crypto/AuthorizedKeys.h"

#include <fcntl.h>
#include <unistd.h>

#include "wire/PacketBuffer.h"

namespace qv {
namespace {

// Larger files are refused rather than read into memory.
constexpr size_t kMaxFileSize = 4 << 20;

}  // namespace

std::string AuthorizedKeyFile(std::string_view folderSetting, std::string_view home,
                              std::string_view login) {
    if (login.empty() || login == "." || login == ".." ||
        login.find('/') != std::string_view::npos || login.find('\0') != std::string_view::npos)
        return {};
    std::string folder;
    // Example: setting "$HOME/.keys", home "/home/a" and login "bob" give "/home/a" plus "/.keys",
    // then a slash and the login: "/home/a/.keys/bob".
    if (folderSetting.find("$HOME") != std::string_view::npos) {
        folder.assign(home);
        if (folderSetting.size() > 5) folder.append(folderSetting.substr(5));
    } else {
        folder.assign(folderSetting);
    }
    if (folder.empty() || folder.back() != '/') folder += '/';
    folder.append(login);
    return folder;
}

bool AuthorizedKeyAccepted(const std::string& file, std::string_view presentedKey) {
    if (file.empty()) return false;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    PacketBuffer text;
    char block[16384];
    for (;;) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        // The limit is checked before each append, so a file of exactly kMaxFileSize bytes is read
        // and one byte more is refused.
        if (text.Length() + static_cast<size_t>(n) > kMaxFileSize) {
            ::close(fd);
            return false;
        }
        text.PutBytes(block, static_cast<size_t>(n));
    }
    ::close(fd);
    // A final line end makes the last line of the file end like the others.
    text.PutText("\r\n");

    while (char* line = text.GetLine()) {
        std::string_view l(line);
        size_t first = l.find(' ');
        if (first == std::string_view::npos) continue;
        size_t second = l.find(' ', first + 1);
        // With no second space, substr takes the whole line; "ssh-rsa AAAA note" is compared as
        // "ssh-rsa AAAA".
        if (l.substr(0, second) == presentedKey) return true;
    }
    return false;
}

}  // namespace qv
