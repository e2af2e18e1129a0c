/*
 * Tests the SFTP path helpers. JoinSftpPath joins a home directory and a client path and
 * normalizes the result. InsideHome decides on a real temporary tree with symlinks whether a path
 * lies within home. ClientView shows a server path relative to home.
 */
#include "sshd/SftpPath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(SftpPath, JoinAndNormalize) {
    struct Case {
        const char* home;
        const char* client;
        const char* joined;
    };
    // The joined path for "../../../../etc/passwd" is /etc/passwd, so joining alone does not hold
    // the client inside home; InsideHome is tested separately.
    const Case cases[] = {
        {"/home/bob", "", "/home/bob"},
        {"/home/bob", ".", "/home/bob"},
        {"/home/bob/", "/docs//a.txt", "/home/bob/docs/a.txt"},
        {"/home/bob", "///x/./y/../z", "/home/bob/x/z"},
        {"/home/bob", "../alice/secret", "/home/alice/secret"},
        {"/home/bob", "../../../../etc/passwd", "/etc/passwd"},
        {"/", "etc", "/etc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JoinSftpPath(c.home, c.client).value(), c.joined) << c.client;
    // A 5000-character client path yields no value.
    EXPECT_FALSE(JoinSftpPath("/home/bob", std::string(5000, 'a')).has_value());
}

TEST(SftpPath, ConfinementIsComponentWiseAndFollowsLinks) {
    // The process id in the directory name keeps separate runs apart, and remove_all clears
    // anything left over.
    fs::path root = fs::temp_directory_path() / ("qv-sftp-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "bob" / "docs");
    fs::create_directories(root / "bobby");
    fs::create_directories(root / "outside");
    fs::create_symlink(root / "outside", root / "bob" / "escape");
    fs::create_symlink(root / "bob" / "docs", root / "bob" / "inner");
    const std::string home = (root / "bob").string();
    struct Case {
        std::string path;
        bool inside;
    };
    // bobby shares the text prefix "bob" but is a different component, so it is outside. escape
    // links outside home and inner links within it, so each path is judged by its link target. A
    // path that does not exist yet still counts as inside.
    const Case cases[] = {
        {home, true},
        {home + "/docs/new-file", true},
        {home + "/not/yet/there", true},
        {(root / "bobby" / "x").string(), false},
        {(root / "outside").string(), false},
        {home + "/escape/file", false},
        {home + "/escape", false},
        {home + "/inner/file", true},
        {"/etc/passwd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(InsideHome(home, c.path), c.inside) << c.path;
    EXPECT_TRUE(InsideHome("", "/etc/passwd")) << "an empty home confines nothing";
    EXPECT_EQ(ClientView(home, home), "/");
    EXPECT_EQ(ClientView(home, home + "/docs"), "/docs");
    EXPECT_EQ(ClientView(home, root.string()), "/") << "above home clamps to /";
    EXPECT_EQ(ClientView("/", "/etc"), "/etc");
    fs::remove_all(root);
}

}  // namespace
}  // namespace qv
