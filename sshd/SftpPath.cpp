/*
 * Turns a client's SFTP path into a local path under the account's home directory and checks that
 * it stays there. JoinSftpPath puts the client path after the home (or after the working directory
 * when home is empty) and lets NormalizePath fold "." and ".." without touching the disk.
 * InsideHome then compares whole components twice: once on the text, and once after realpath has
 * resolved the home and the longest existing prefix of the path. ClientView maps a resolved local
 * path back to the "/"-rooted form the client sees. No state is kept between calls.
 */
#include "sshd/SftpPath.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace qv {

std::string NormalizePath(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    size_t start = 0;
    // "<=" lets the segment after the last slash be visited; start then becomes size()+1 and the
    // loop ends. For "a/b" the parts are "a" (start 0) and "b" (start 2, slash set to 3).
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(start, slash - start);
        // On an absolute path a ".." at the root is dropped ("/.." gives "/"). On a relative path
        // an unmatched ".." is kept, so "a/../.." gives "..".
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    // An empty input or one that cancels itself out, such as "a/..", becomes ".".
    if (out.empty()) out = ".";
    return out;
}

std::optional<std::string> JoinSftpPath(std::string_view home, std::string_view clientPath) {
    std::string base(home);
    if (base.empty()) {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return std::nullopt;
        base = cwd;
    }
    if (base.back() != '/') base += '/';
    // Leading slashes are skipped and runs of '/' are collapsed, so "//a//b" becomes "a/b". That
    // text is appended to a base that already ends in '/'.
    size_t first = clientPath.find_first_not_of('/');
    std::string rest;
    if (first != std::string_view::npos) {
        for (size_t i = first; i < clientPath.size(); ++i)
            if (!(clientPath[i] == '/' && !rest.empty() && rest.back() == '/'))
                rest += clientPath[i];
    }
    // Normalizing can climb above home: home "/srv/u" with "/../etc" gives "/srv/etc". Confinement
    // is left to InsideHome.
    std::string joined = NormalizePath(base + rest);
    // A NUL byte is refused because the path is later passed as a C string, which would cut it
    // short.
    if (joined.size() > kMaxSftpPath || clientPath.find('\0') != std::string_view::npos)
        return std::nullopt;
    return joined;
}

namespace {

bool WithinComponents(const std::string& home, const std::string& path) {
    // A root home admits every absolute path.
    if (home == "/") return !path.empty() && path.front() == '/';
    if (path.compare(0, home.size(), home) != 0) return false;
    // Home "/home/bob" and path "/home/bobby" share a prefix, but path[9] is 'b', not '/', so the
    // result is false.
    return path.size() == home.size() || path[home.size()] == '/';
}

// The real path of the longest existing prefix of path, with the rest of it
// appended unchanged.
std::string ResolveExisting(const std::string& path) {
    std::string head = path, tail;
    for (;;) {
        char buf[PATH_MAX];
        if (realpath(head.c_str(), buf)) {
            std::string r = buf;
            if (!tail.empty()) r = NormalizePath(r + "/" + tail);
            return r;
        }
        size_t slash = head.find_last_of('/');
        // A relative head with no slash cannot be walked back, so the path is returned as given.
        if (slash == std::string::npos || head == "/") return path;
        // Components move from head to tail one at a time. For "/a/b/c" where only "/a" exists,
        // tail becomes "c", then "b/c", and the result is realpath("/a") + "/b/c".
        tail = head.substr(slash + 1) + (tail.empty() ? "" : "/" + tail);
        head = slash == 0 ? "/" : head.substr(0, slash);
    }
}

}  // namespace

bool InsideHome(const std::string& home, const std::string& path) {
    if (home.empty()) return true;
    std::string h = NormalizePath(home);
    std::string p = NormalizePath(path);
    // Both checks must pass: the text check first, then one that follows symbolic links. If the
    // home cannot be resolved, its normalized text is used instead.
    if (!WithinComponents(h, p)) return false;
    char buf[PATH_MAX];
    std::string realHome = realpath(h.c_str(), buf) ? std::string(buf) : h;
    return WithinComponents(realHome, ResolveExisting(p));
}

std::string ClientView(const std::string& home, const std::string& canonical) {
    std::string h = NormalizePath(home.empty() ? "/" : home);
    char buf[PATH_MAX];
    if (realpath(h.c_str(), buf)) h = buf;
    if (!WithinComponents(h, canonical)) return "/";
    // Home "/srv/u" with "/srv/u/docs" gives "/docs"; "/srv/u" itself leaves rest empty, which
    // gives "/".
    std::string rest = h == "/" ? canonical.substr(1) : canonical.substr(h.size());
    if (rest.empty() || rest == "/") return "/";
    return rest.front() == '/' ? rest : "/" + rest;
}

}  // namespace qv
