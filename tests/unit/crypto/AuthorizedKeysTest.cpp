/*
 * Tests two checks on a login's keys. AuthorizedKeyFile derives the key file's path from a
 * setting, a home directory and the login. AuthorizedKeyAccepted tells whether a file holds a line
 * for the exact key. The line cases rewrite one temporary file in turn.
 */
#include "crypto/AuthorizedKeys.h"

#include <gtest/gtest.h>

#include "CryptoTestUtil.h"

namespace qv {
namespace {

TEST(AuthorizedKeys, FileLocation) {
    struct Case {
        const char* setting;
        const char* login;
        const char* file;
    } cases[] = {
        {"/srv/keys", "bob", "/srv/keys/bob"},
        {"/srv/keys/", "bob", "/srv/keys/bob"},
        {"$HOME/.ssh/qv", "bob", "/home/bob/.ssh/qv/bob"},
        {"$HOME", "bob", "/home/bob/bob"},
        {"/srv/keys", "..", ""},
        {"/srv/keys", ".", ""},
        {"/srv/keys", "", ""},
        {"/srv/keys", "../etc/passwd", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " " + c.login);
        // $HOME in the setting becomes the home argument, a trailing slash is dropped and the
        // login is appended. A login of ".", "..", nothing, or one containing a slash gives an
        // empty path.
        EXPECT_EQ(AuthorizedKeyFile(c.setting, "/home/bob", c.login), c.file);
    }
}

TEST(AuthorizedKeys, LineMatching) {
    test::TempDir dir;
    const std::string key = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC";
    struct Case {
        const char* what;
        std::string contents;
        bool accepted;
    } cases[] = {
        {"key and comment", key + " bob@host\n", true},
        {"key alone", key + "\n", true},
        {"key alone, CR LF, last line without end", "ssh-dss AAAA\r\n" + key, true},
        {"among other lines", "\n\nnospace\nssh-dss AAAA x\r\n" + key + " c\n", true},
        {"two spaces between type and blob", "ssh-rsa  AAAAB3NzaC1yc2EAAAADAQABAAAAgQC\n", false},
        {"another key", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQD c\n", false},
        {"a prefix of the key", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAA\n", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteFile(dir.File("bob"), c.contents);
        // A line matches only as the type, one space and the exact blob, followed by a line end
        // (LF or CR LF, or the file's end) or by a space and a comment. A prefix of the blob
        // fails.
        EXPECT_EQ(AuthorizedKeyAccepted(dir.File("bob"), key), c.accepted);
    }
    // An oversized file is not read, even when the key is in it.
    test::WriteFile(dir.File("bob"), key + "\n" + std::string(5 << 20, '#'));
    // This file is just over 5 MiB and is refused even though its first line holds the key.
    EXPECT_FALSE(AuthorizedKeyAccepted(dir.File("bob"), key));
    // A missing file and an empty path are both refusals.
    EXPECT_FALSE(AuthorizedKeyAccepted(dir.File("nobody"), key));
    EXPECT_FALSE(AuthorizedKeyAccepted("", key));
}

}  // namespace
}  // namespace qv
