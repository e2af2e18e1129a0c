/*
 * Builds and parses the text of the registration file, and reads, replaces or deletes that file in
 * the program directory. ParseRegistration only looks at the keys RegistrationText writes into the
 * AppID and HELPDIR sections. ReadRegistration passes the file's bytes to ParseRegistration, and
 * WriteRegistration refuses the empty text that RegistrationText returns for bad input. Errors
 * come back as errno values, with 0 for success.
 */
#include "platform/Registration.h"

#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qv {

namespace {

std::string AppIdSection() {
    return std::string("AppID\\") + kAppId;
}

bool HasControlCharacter(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Only the end is trimmed of '\r', so lines with CRLF endings parse the same as LF ones.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::string RegistrationText(bool asService, std::string_view helpDir) {
    // A newline or other control character in helpDir would cut the value short and could start a
    // section or key of its own. The empty result is what WriteRegistration turns into EINVAL.
    if (HasControlCharacter(helpDir)) return {};
    std::string text = "; QuorvelService registration\n";
    text += "[" + AppIdSection() + "]\n";
    text += std::string("@=") + kServiceName + "\n";
    if (asService) {
        text += std::string("LocalService=") + kServiceName + "\n";
        text += "ServiceParameters=-Service\n";
    }
    text += std::string("[AppID\\") + kServiceName + ".EXE]\n";
    text += std::string("AppID=") + kAppId + "\n";
    text += std::string("[TypeLib\\") + kTypeLibId + "\\1.0\\HELPDIR]\n";
    text += "@=";
    text += helpDir;
    text += "\n";
    return text;
}

std::optional<Registration> ParseRegistration(std::string_view text) {
    Registration result;
    bool appIdFound = false;
    std::string section;
    const std::string appId = AppIdSection();
    const std::string helpDirSection = std::string("TypeLib\\") + kTypeLibId + "\\1.0\\HELPDIR";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            // A bracket line with no closing bracket clears the section, so the keys after it are
            // ignored until the next well-formed header.
            if (line.back() != ']') {
                section.clear();
                continue;
            }
            section = std::string(line.substr(1, line.size() - 2));
            if (section == appId) appIdFound = true;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        if (section == appId) {
            // Only the key's presence counts here: "LocalService=" with any value, even an empty
            // one, sets localService. When a key repeats, the last value wins.
            if (key == "LocalService") result.localService = true;
            if (key == "ServiceParameters") result.serviceParameters = std::string(value);
        } else if (section == helpDirSection && key == "@") {
            result.helpDir = std::string(value);
        }
    }
    if (!appIdFound) return std::nullopt;
    return result;
}

int ReadRegistration(const std::string& programDirectory, Registration& out) {
    std::string path = programDirectory + kRegistrationFileName;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    // A directory or device at that path counts as a missing registration and is never read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ENOENT;
    }
    std::string text;
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer.data(), static_cast<size_t>(n));
        // Reading stops once the text passes the limit. A file of exactly kMaxRegistrationFileSize
        // bytes is accepted, and one more byte gives EFBIG.
        if (text.size() > kMaxRegistrationFileSize) break;
    }
    ::close(fd);
    if (text.size() > kMaxRegistrationFileSize) return EFBIG;
    std::optional<Registration> parsed = ParseRegistration(text);
    if (!parsed) return ENOENT;
    out = std::move(*parsed);
    return 0;
}

int WriteRegistration(const std::string& programDirectory, const std::string& text) {
    if (text.empty()) return EINVAL;
    return ReplaceFileContents(programDirectory + kRegistrationFileName, text, 0644);
}

int RemoveRegistration(const std::string& programDirectory) {
    std::string path = programDirectory + kRegistrationFileName;
    // ENOENT counts as success, because removing a registration that is not there leaves the same
    // state.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
}

}  // namespace qv
