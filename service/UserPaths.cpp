#include "service/UserPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/SystemAccounts.h"
#include "service/ServerSettings.h"

namespace qv {

namespace {

constexpr std::string_view kHomeReference = "$HOME";
// Bound on the text being expanded; far above anything that fits a path, low
// enough that self-multiplying values stay harmless.
constexpr size_t kMaxExpansionText = 65536;
constexpr size_t kKeyFileBlock = 16384;

// Closes a descriptor when the scope ends.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

std::string ReplaceHomeReference(std::string_view setting, std::string_view profileDirectory) {
    std::string out(setting);
    size_t at = out.find(kHomeReference);
    if (at != std::string::npos) out.replace(at, kHomeReference.size(), profileDirectory);
    return out;
}

std::string ExpandEnvironmentReferences(std::string_view input) {
    std::string text(input);
    for (int round = 0; round < kMaxEnvironmentSubstitutions; ++round) {
        size_t open = text.find('%');
        // Expansion only changes text from the first reference on: once that
        // lies beyond the cut, the result is settled.
        if (open == std::string::npos || open >= kMaxPath) break;
        size_t close = text.find('%', open + 1);
        if (close == std::string::npos) break;
        std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        text.replace(open, close - open + 1, value != nullptr ? value : "");
        if (text.size() > kMaxExpansionText) text.resize(kMaxExpansionText);
    }
    if (text.size() > kMaxPath) text.resize(kMaxPath);
    return text;
}

std::string HomeDirectoryFor(std::string_view sftpHomePath, std::string_view login) {
    std::string_view setting = sftpHomePath.substr(0, kMaxPath);
    std::string home = setting.find(kHomeReference) != std::string_view::npos
                           ? ReplaceHomeReference(setting, SystemAccountHome(login))
                           : std::string(setting);
    return ExpandEnvironmentReferences(home);
}

std::string PublicKeyFilePath(std::string_view publicKeyFolder, std::string_view login) {
    std::string_view setting = publicKeyFolder.substr(0, kMaxPath);
    std::string folder = setting.find(kHomeReference) != std::string_view::npos
                             ? ReplaceHomeReference(setting, SystemAccountHome(login))
                             : std::string(setting);
    if (folder.empty() || folder.back() != '/') folder += '/';
    folder += login;
    return folder;
}

bool KeyFileLists(const std::string& path, std::string_view offeredKey) {
    if (offeredKey.empty()) return false;
    // Non-blocking open and the regular-file check keep a FIFO or device put
    // in place of the key file from stalling the server thread.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    FdCloser closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;

    // Only the start of a line can decide a match, so each line is kept up to
    // one byte more than the offered key; memory stays bounded whatever the
    // file holds.
    const size_t keep = offeredKey.size() + 1;
    std::string line;
    bool cut = false;
    auto lineMatches = [&]() {
        if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
        bool match = false;
        size_t first = line.find(' ');
        if (first != std::string::npos) {
            size_t second = line.find(' ', first + 1);
            if (second != std::string::npos) {
                match = std::string_view(line).substr(0, second) == offeredKey;
            } else {
                match = !cut && line == offeredKey;
            }
        }
        line.clear();
        cut = false;
        return match;
    };

    char block[kKeyFileBlock];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            char c = block[i];
            if (c == '\n') {
                if (lineMatches()) return true;
            } else if (line.size() < keep) {
                line.push_back(c);
            } else {
                cut = true;
            }
        }
    }
    // The last line needs no terminator.
    return lineMatches();
}

}  // namespace qv
