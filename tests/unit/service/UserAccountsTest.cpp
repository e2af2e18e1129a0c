/*
 * Checks the account layer through its public calls: the CQuorvelUsers list, the setters and
 * password digest of CQuorvelUser, home-directory expansion, public-key file lookup and the
 * account editor's ApplyAccountEdit. Each case builds fresh objects. HomeDirectory and
 * PublicKeyFile read the real system account database, which needs a root account, and environment
 * variables that ScopedEnv sets and restores. PublicKeyFile also writes key files into a TempDir
 * folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/SystemAccounts.h"
#include "service/AccountRules.h"
#include "service/CQuorvelUser.h"
#include "service/UserPaths.h"
#include "unit/service/TempDir.h"

namespace qv {
namespace {

using test::TempDir;

// Used as a login that the system account database is expected not to contain, so home lookups for
// it return empty.
constexpr const char* kNoSuchAccount = "qv-no-such-account-4711";

// "Alice" and "ALICE" differ only in case, so a case-insensitive Find returns whichever comes
// first in list order. Near misses such as "alic" or "alice " show that lengths must match
// exactly.
TEST(UserAccounts, LookupIsCaseInsensitiveAndFirstMatchWins) {
    CQuorvelUsers users;
    users.Append().SetLogin("Alice");
    users.Append().SetLogin("ALICE");
    users.Append().SetLogin("bob");
    users.At(0)->SetDomain("first");
    users.At(1)->SetDomain("second");

    struct Case {
        const char* login;
        const char* domain;  // nullptr: not found
    } cases[] = {
        {"alice", "first"}, {"aLiCe", "first"}, {"BOB", ""},         {"carol", nullptr},
        {"alic", nullptr},  {"", nullptr},      {"alice ", nullptr},
    };
    for (const Case& c : cases) {
        // std::as_const selects the const overload of Find.
        const CQuorvelUser* found = std::as_const(users).Find(c.login);
        if (c.domain == nullptr) {
            EXPECT_EQ(found, nullptr) << c.login;
        } else {
            ASSERT_NE(found, nullptr) << c.login;
            EXPECT_EQ(found->Domain(), c.domain) << c.login;
        }
    }

    // Remove matches "ALICE" against the first entry, "Alice", at index 0. That leaves
    // ALICE(second) and bob, so Find("alice") now returns "second".
    EXPECT_TRUE(users.Remove("ALICE"));
    EXPECT_EQ(users.Count(), 2u);
    EXPECT_EQ(users.Find("alice")->Domain(), "second");
    EXPECT_FALSE(users.Remove("carol"));
    // Only indexes 0 and 1 remain after the removal, so index 2 is refused both by RemoveAt and by
    // At.
    EXPECT_FALSE(users.RemoveAt(2));
    EXPECT_EQ(users.At(2), nullptr);

    CQuorvelUser replacement;
    replacement.SetLogin("dave");
    // Replace overwrites the entry at index 1 (bob), which is why Find("bob") fails afterwards. An
    // index past the end returns false.
    EXPECT_TRUE(users.Replace(1, replacement));
    EXPECT_FALSE(users.Replace(5, replacement));
    EXPECT_EQ(users.At(1)->Login(), "dave");
    EXPECT_EQ(users.Find("bob"), nullptr);

    // Append returns a reference to a default record stored at the end of the list: empty login,
    // kind kAuthNT and every right off. At(2) returning the same address shows that the reference
    // points into the list.
    const CQuorvelUser& fresh = users.Append();
    EXPECT_EQ(fresh.Login(), "");
    EXPECT_EQ(fresh.Kind(), kAuthNT);
    EXPECT_FALSE(fresh.Shell() || fresh.SFTP() || fresh.Tunnel());
    EXPECT_EQ(users.At(2), &fresh);
}

// Only kinds 0 to 2 are accepted. A rejected kind leaves the previous one in place, so the record
// is first set to kAuthPublicKey to tell a rejection apart from the default.
TEST(UserAccounts, KindAndTextSetters) {
    struct Case {
        int32_t kind;
        bool accepted;
    } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {-1, false}, {1000, false}};
    for (const Case& c : cases) {
        CQuorvelUser user;
        ASSERT_TRUE(user.SetKind(kAuthPublicKey));
        EXPECT_EQ(user.SetKind(c.kind), c.accepted) << c.kind;
        EXPECT_EQ(user.Kind(), c.accepted ? c.kind : kAuthPublicKey) << c.kind;
    }
    CQuorvelUser user;
    // Login and domain are cut to 255 characters: 300 becomes 255, and 256 becomes 255.
    user.SetLogin(std::string(300, 'x'));
    user.SetDomain(std::string(256, 'y'));
    EXPECT_EQ(user.Login(), std::string(255, 'x'));
    EXPECT_EQ(user.Domain(), std::string(255, 'y'));
}

TEST(UserAccounts, PasswordDigests) {
    // SHA-1 test vector of FIPS 180-1: "abc".
    const uint8_t kAbc[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                              0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
    CQuorvelUser sha;
    ASSERT_TRUE(sha.SetKind(kAuthPassword));
    // A fresh password-kind record holds an all-zero digest, so it has no password and even an
    // empty attempt fails.
    EXPECT_FALSE(sha.HasPassword()) << "an all-zero digest is no password";
    EXPECT_FALSE(sha.CheckPassword(""));
    // The stored digest is the plain SHA-1 of the password bytes, with nothing added, as the
    // comparison with the known vector shows.
    ASSERT_TRUE(sha.SetPassword("abc"));
    EXPECT_EQ(std::memcmp(sha.Record().PasswordDigest, kAbc, 20), 0);
    EXPECT_TRUE(sha.HasPassword());

    struct Case {
        std::string attempt;
        bool accepted;
    } attempts[] = {
        {"abc", true}, {"ABC", false}, {"abc ", false},
        {"ab", false}, {"", false},    {std::string("abc\0", 4), false},
    };
    // Matching compares exact bytes and length: case, a trailing space or a trailing NUL (the
    // 4-byte "abc\0") all fail.
    for (const Case& c : attempts) EXPECT_EQ(sha.CheckPassword(c.attempt), c.accepted) << c.attempt;

    // Only kind 1 holds and checks a digest.
    for (int32_t kind : {kAuthNT, kAuthPublicKey}) {
        // A copy keeps the digest. Changing the kind does not clear it, so HasPassword stays true,
        // but checking and setting are refused and the digest is left as it was.
        CQuorvelUser other = sha;
        ASSERT_TRUE(other.SetKind(kind));
        EXPECT_TRUE(other.HasPassword()) << kind;
        EXPECT_FALSE(other.CheckPassword("abc")) << kind;
        EXPECT_FALSE(other.SetPassword("new")) << kind;
        EXPECT_EQ(std::memcmp(other.Record().PasswordDigest, kAbc, 20), 0) << kind;
    }
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
  public:
    // The old value is copied into old_ before setenv runs, because the pointer from getenv may no
    // longer be valid once the variable is overwritten.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value, 1);
    }
    // Restores the earlier value, or removes the variable if it did not exist before.
    ~ScopedEnv() {
        if (had_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

  private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

TEST(UserAccounts, HomeDirectory) {
    const std::string rootHome = SystemAccountHome("root");
    ASSERT_FALSE(rootHome.empty()) << "every Linux system has a root account";
    EXPECT_EQ(SystemAccountHome(kNoSuchAccount), "");
    // A name with an embedded NUL must not be cut at the NUL and then matched as "root".
    EXPECT_EQ(SystemAccountHome(std::string("root\0x", 6)), "");

    // The variables cover a nested reference, a variable that names itself, and a variable that
    // doubles itself on each expansion.
    ScopedEnv dir("QV_TEST_DIR", "data");
    ScopedEnv nest("QV_TEST_NEST", "%QV_TEST_DIR%/n");
    ScopedEnv loop("QV_TEST_LOOP", "%QV_TEST_LOOP%");
    ScopedEnv grow("QV_TEST_GROW", "%QV_TEST_GROW%%QV_TEST_GROW%0123456789");
    // Removed so that the undefined-variable case does not depend on the caller's environment.
    unsetenv("QV_TEST_UNDEFINED");

    struct Case {
        std::string setting;
        std::string login;
        std::string expected;
    } cases[] = {
        {"$HOME/", kNoSuchAccount, "/"},
        {"$HOME/", "", "/"},
        {"$HOME/", "root", rootHome + "/"},
        {"$HOME", "root", rootHome},
        {"$HOME/%QV_TEST_DIR%", "root", rootHome + "/data"},
        {"/srv/$HOME", "root", "/srv/" + rootHome},
        {"/srv/sftp/", "root", "/srv/sftp/"},
        {"/srv/%QV_TEST_DIR%/x", "bob", "/srv/data/x"},
        {"/srv/%QV_TEST_UNDEFINED%x", "bob", "/srv/x"},
        {"/x/%QV_TEST_NEST%", "bob", "/x/data/n"},
        {"/a%b", "bob", "/a%b"},
        {"/a%QV_TEST_DIR%%b", "bob", "/adata%b"},
        {"/a%%b", "bob", "/ab"},
        {"/%QV_TEST_LOOP%", "bob", "/%QV_TEST_LOOP%"},
        {"/" + std::string(300, 'p'), "bob", "/" + std::string(259, 'p')},
    };
    // $HOME is replaced by the login's system home anywhere in the path, and an unknown or empty
    // login gives an empty home. %NAME% expands recursively, an undefined name expands to nothing
    // (so "%%" vanishes), a lone % stays, a self-reference is left literal, and the result is cut
    // to 260 characters (1 + 259).
    for (const Case& c : cases) {
        ServerSettings s;
        // Defaults are applied first, and then only the SFTP home setting is overridden for each
        // case.
        ApplyDefaults(s, "/opt/quorvel/");
        SetFieldText(s.SFTPHomePath, c.setting);
        CQuorvelUser user;
        user.SetLogin(c.login);
        EXPECT_EQ(user.HomeDirectory(s), c.expected) << c.setting << " for " << c.login;
    }

    // Self-multiplying values end, cut to the path limit.
    std::string grown = HomeDirectoryFor("/%QV_TEST_GROW%", "bob");
    // QV_TEST_GROW's value holds itself twice, so each expansion doubles it. Expansion still
    // stops, and the result is cut to exactly 260 characters, still starting with '/'.
    EXPECT_EQ(grown.size(), 260u);
    EXPECT_EQ(grown.front(), '/');
}

// The key file is named by the login exactly as stored and lives in the configured folder. An
// offered key matches a line whose first two fields, separated by one space, equal it exactly.
// Text after them, a CR before LF and a missing final newline are all tolerated.
TEST(UserAccounts, PublicKeyFile) {
    TempDir dir;
    dir.Write("bob",
              "ssh-ed25519 AAAAkey1 bob@laptop with words\n"
              "ssh-rsa  AAAAkey3 two spaces\n"
              "nospace\n"
              "\n"
              "ecdsa-sha2-nistp256 AAAAkey4\r\n"
              "ssh-rsa AAAAlong" +
                  std::string(100000, 'x') +
                  "\n"
                  "ssh-rsa AAAAkey2");
    // Opening a FIFO for reading would wait for a writer, so an immediate false for "fifo" shows
    // that non-regular files are skipped without being opened.
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.File("folder").c_str(), 0700), 0);

    struct Case {
        std::string login;
        std::string offered;
        bool listed;
    } cases[] = {
        {"bob", "ssh-ed25519 AAAAkey1", true},          // with comment
        {"bob", "ssh-rsa AAAAkey2", true},              // no comment, last line unterminated
        {"bob", "ecdsa-sha2-nistp256 AAAAkey4", true},  // CR LF line
        {"bob", "ssh-rsa AAAAkey3", false},             // two spaces never match
        {"bob", "ssh-rsa  AAAAkey3", false},
        {"bob", "ssh-ed25519 AAAAkey", false},  // prefix of a key
        {"bob", "ssh-ed25519 AAAAkey1 bob@laptop", false},
        {"bob", "nospace", false},
        {"bob", "ssh-rsa AAAAlong", false},
        {"bob", "", false},
        {"BOB", "ssh-rsa AAAAkey2", false},    // the file name is the login as stored
        {"carol", "ssh-rsa AAAAkey2", false},  // missing file
        {"fifo", "ssh-rsa AAAAkey2", false},   // not a regular file: no waiting
        {"folder", "ssh-rsa AAAAkey2", false},
    };
    // Both folder spellings must find the same files, so a separator is added only when the folder
    // lacks one.
    for (bool trailingSlash : {false, true}) {
        ServerSettings s;
        ApplyDefaults(s, "/opt/quorvel/");
        std::string folder = dir.Path();
        if (!trailingSlash) folder.pop_back();
        SetFieldText(s.SSHPublickeyPath, folder);
        for (const Case& c : cases) {
            CQuorvelUser user;
            user.SetLogin(c.login);
            EXPECT_EQ(user.IsKeyListed(c.offered, s), c.listed)
                << c.login << ": " << c.offered.substr(0, 40);
        }
    }

    // PublicKeyFilePath expands $HOME but not %NAME%, keeps the login's case and writes no doubled
    // slash. With an unknown account, "$HOME/keys/" becomes "/keys/" followed by the login.
    const std::string rootHome = SystemAccountHome("root");
    struct PathCase {
        const char* folder;
        std::string login;
        std::string expected;
    } paths[] = {
        {"$HOME/.ssh/quorvel", "root", rootHome + "/.ssh/quorvel/root"},
        {"$HOME/keys/", kNoSuchAccount, std::string("/keys/") + kNoSuchAccount},
        {"/etc/quorvel/keys", "Bob", "/etc/quorvel/keys/Bob"},
        {"/etc/%QV_NOT_EXPANDED%", "bob", "/etc/%QV_NOT_EXPANDED%/bob"},
    };
    for (const PathCase& c : paths) {
        EXPECT_EQ(PublicKeyFilePath(c.folder, c.login), c.expected) << c.folder;
    }
}

// ApplyAccountEdit checks an edit against the list and the target account, then returns either the
// field and text of the first error or nothing. Duplicate logins are compared case-insensitively
// and refused only when adding.
TEST(UserAccounts, EditorRules) {
    struct Case {
        const char* name;
        bool adding;
        AccountEdit edit;
        std::optional<AccountField> errorField;
        const char* errorText;
    };
    // Shell and tunnel are switched on, while SFTP keeps AccountEdit's default, so a successful
    // edit must leave SFTP off.
    auto edit = [](const char* login, int32_t kind, bool armed, const char* password,
                   const char* again, const char* domain) {
        AccountEdit e;
        e.login = login;
        e.kind = kind;
        e.passwordArmed = armed;
        e.password = password;
        e.passwordAgain = again;
        e.domain = domain;
        e.shell = true;
        e.tunnel = true;
        return e;
    };
    const std::string longPassword(1500, 'p');
    AccountEdit longDifferentTail = edit("new", kAuthPassword, true, "", "", "");
    longDifferentTail.password = longPassword;
    // The two passwords agree in their first 1023 bytes and differ only after them, so acceptance
    // shows the comparison stops within 1023 bytes.
    longDifferentTail.passwordAgain = longPassword.substr(0, 1023) + "different tail";

    Case cases[] = {
        {"empty login", true, edit("", kAuthNT, false, "", "", ""), AccountField::Login,
         "User must have a login name."},
        {"duplicate on add", true, edit("EXISTING", kAuthNT, false, "", "", ""),
         AccountField::Login, "User already exists."},
        {"duplicate allowed on change", false, edit("existing", kAuthNT, false, "", "", ""),
         std::nullopt, nullptr},
        {"empty password", true, edit("new", kAuthPassword, true, "", "", ""),
         AccountField::Password, "You must specify a password."},
        {"passwords differ", true, edit("new", kAuthPassword, true, "secret", "Secret", ""),
         AccountField::PasswordAgain, "Passwords aren't identical."},
        {"password stored", true, edit("new", kAuthPassword, true, "secret", "secret", ""),
         std::nullopt, nullptr},
        {"unarmed field keeps digest", false, edit("new", kAuthPassword, false, "", "x", ""),
         std::nullopt, nullptr},
        {"passwords compared within 1023 bytes", true, longDifferentTail, std::nullopt, nullptr},
        {"NT with domain", true, edit("new", kAuthNT, false, "", "", "CORP"), std::nullopt,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CQuorvelUsers users;
        users.Append().SetLogin("existing");
        // The account starts with domain "OLD" and the digest of "previous", so each check can
        // tell what the edit kept.
        CQuorvelUser account;
        account.SetDomain("OLD");
        ASSERT_TRUE(account.SetKind(kAuthPassword));
        ASSERT_TRUE(account.SetPassword("previous"));

        auto error = ApplyAccountEdit(c.edit, c.adding, users, account);
        ASSERT_EQ(error.has_value(), c.errorField.has_value());
        if (error) {
            EXPECT_EQ(error->field, *c.errorField);
            EXPECT_EQ(error->text, c.errorText);
            // On any error, neither the rights nor the password are stored.
            EXPECT_FALSE(account.Shell()) << "rights are stored last";
            EXPECT_TRUE(account.CheckPassword("previous"));
            continue;
        }
        EXPECT_EQ(account.Login(), c.edit.login);
        EXPECT_EQ(account.Kind(), c.edit.kind);
        // An empty domain in the edit keeps the old domain.
        EXPECT_EQ(account.Domain(), c.edit.domain.empty() ? "OLD" : c.edit.domain);
        EXPECT_TRUE(account.Shell());
        EXPECT_FALSE(account.SFTP());
        EXPECT_TRUE(account.Tunnel());
        if (c.edit.kind == kAuthPassword) {
            // An armed field stores the first kMaxPasswordLength bytes of the password. An unarmed
            // field keeps the earlier digest, even when the repeated password differs.
            const std::string expected = c.edit.passwordArmed
                                             ? c.edit.password.substr(0, kMaxPasswordLength)
                                             : std::string("previous");
            EXPECT_TRUE(account.CheckPassword(expected));
        }
    }
}

}  // namespace
}  // namespace qv
