#include "service/ProgramDirectory.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qv {

std::string WithTrailingSlash(std::string_view directory) {
    std::string result(directory);
    if (!result.empty() && result.back() != '/') result += '/';
    return result;
}

std::string ProgramDirectory() {
    const char* home = std::getenv("QUORVEL_HOME");
    if (home != nullptr && *home != '\0') {
        // Made absolute: the directory is recorded in the registration and
        // the systemd unit, which are read from other working directories.
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(home, ec);
        return WithTrailingSlash(ec ? std::string(home) : absolute.string());
    }

    std::vector<char> buffer(4096);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return {};
    std::string exe(buffer.data(), static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return {};
    return exe.substr(0, slash + 1);
}

}  // namespace qv
