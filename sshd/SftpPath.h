// Path rules of the SFTP subsystem: a client path is taken relative to the
// account's home directory and must stay inside it. Confinement is judged on
// whole path components (so "/home/bob" does not admit "/home/bobby") and
// through symbolic links (a link that leads outside is refused like a path
// outside).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

constexpr size_t kMaxSftpPath = 4095;

// home + "/" + the client's path with leading "/" dropped and "//" runs
// collapsed, then "." and ".." resolved lexically. Nullopt when the result is
// too long.
std::optional<std::string> JoinSftpPath(std::string_view home, std::string_view clientPath);

// True when path lies inside home (home itself included), component-wise and
// after following the symbolic links of the part of path that exists. An
// empty home confines nothing.
bool InsideHome(const std::string& home, const std::string& path);

// The client's view of a local directory below home: "/" for home itself,
// else "/" + the rest; a path above home is clamped to "/".
std::string ClientView(const std::string& home, const std::string& canonical);

// "." and ".." resolved without looking at the file system; the result is
// absolute when the input is.
std::string NormalizePath(std::string_view path);

}  // namespace qv
