#include "platform/SystemAccounts.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qv {

std::string SystemAccountHome(std::string_view login) {
    if (login.empty() || login.find('\0') != std::string_view::npos) return {};
    const std::string name(login);

    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 1024;
    // Entries with very long fields need a bigger buffer; the cap keeps a broken
    // name service from making us allocate without end.
    constexpr size_t kMaxBuffer = 1 << 20;
    for (;;) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        int rc = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && size < kMaxBuffer) {
            size *= 2;
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
        return found->pw_dir;
    }
}

}  // namespace qv
