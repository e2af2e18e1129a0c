/*
 * Tests how server settings and the user list are stored: defaults, the INI and binary file
 * formats and their round trips. They also check how damaged or oversized input is cut to fit the
 * fixed-width text fields. CQuorvelSettings wraps LoadSettingsFile and SaveSettingsFile and keeps
 * an active record, a stored copy and an undo copy. The storage mode follows whichever file the
 * last load found, and the INI file wins when both exist. Records and users are compared byte for
 * byte, so every byte of each record must match, including those after a text terminator.
 */
#include "service/SettingsFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/CQuorvelSettings.h"
#include "service/ProgramDirectory.h"
#include "unit/service/TempDir.h"

namespace qv {
namespace {

using test::TempDir;

// A fixed 20-byte digest shared by the golden INI test and the digest encoding checks.
const uint8_t kDigestA[20] = {0x5B, 0xAA, 0x61, 0xE4, 0xC9, 0xB9, 0x3F, 0x3F, 0x06, 0x82,
                              0x25, 0x0B, 0x6C, 0xF8, 0x33, 0x1B, 0x7E, 0xE6, 0x8F, 0xD8};

std::string Repeat(char c, size_t n) {
    return std::string(n, c);
}

// A record with every field away from its default; text fields as long as
// they can be.
ServerSettings FullRecord() {
    // Starting from defaults gives the fields not set below a known value.
    ServerSettings s;
    ApplyDefaults(s, "/opt/quorvel/");
    SetFieldText(s.TelnetListenAddress, "127.0.0.1");
    s.TelnetListenPort = 2323;
    s.TelnetMaxConnections = 5;
    s.TelnetTimeout = -1;
    // 300 characters exceed the 260-character banner field, so SetFieldText cuts them and the
    // round trip checks the cut form.
    SetFieldText(s.TelnetBanner, Repeat('t', 300));
    SetFieldText(s.TelnetCMD, "/bin/bash");
    s.TelnetRun = 1;
    SetFieldText(s.SSHListenAddress, Repeat('a', 300));
    s.SSHListenPort = 2222;
    s.SSHMaxConnections = 10;
    s.SSHTimeout = 600;
    SetFieldText(s.SSHBanner, "  Welcome; \"friend\"  ");
    SetFieldText(s.SSHCMD, "/usr/bin/zsh");
    s.SSHRun = 0;
    s.SSHCiphers = 7;
    // 65536 is one of the values MacChoiceStored produces, stored as a plain int32.
    s.SSHMACs = 65536;
    s.SSHPasswordAuth = 2;
    s.SSHPublickeyAuth = 1;
    SetFieldText(s.SSHPublickeyPath, "$HOME/.ssh/quorvel/");
    SetFieldText(s.RSAKeyPath, "/etc/quorvel/rsa");
    SetFieldText(s.DSAKeyPath, "/etc/quorvel/dsa");
    SetFieldText(s.ECDSAKeyPath, "/etc/quorvel/ecdsa");
    s.SSHLocalTunnel = 1;
    s.SSHLocalTunnelOnly = 1;
    s.SSHRemoteTunnel = 1;
    s.SSHRemoteTunnelOnly = 1;
    SetFieldText(s.SFTPHomePath, "/srv/%USER%/");
    s.HostRestrictionsAllow = 1;
    // No "/" or "\": those come back as line breaks by design.
    std::string list = "10.0.0.*\r\n192.168.1.1\r\n";
    while (list.size() < 2100) list += "172.16.*.*\r\n";
    SetFieldText(s.HostRestrictions, list);
    s.LogEvents = 1;
    SetFieldText(s.LogFilePath, "/var/log/quorvel.log");
    s.LogResolveIP = 1;
    s.TelnetNewConsole = 0;
    s.SSHNewConsole = 0;
    s.UpdateCheckOnStartup = 0;
    s.UpdateDontPrompt = 1;
    s.UpdateShowMessages = 0;
    s.UpdateLastMessageID = 4711;
    return s;
}

// Adds one user at its default kind with a domain and one password user with SFTP and tunnels. The
// third is a public-key user whose 300-character login and domain overflow their fields.
void FillUsers(CQuorvelUsers& users) {
    CQuorvelUser& nt = users.Append();
    nt.SetLogin("alice");
    nt.SetDomain("WORKGROUP");
    nt.SetShell(true);
    CQuorvelUser& sha = users.Append();
    sha.SetLogin("Bob");
    sha.SetKind(kAuthPassword);
    // SetPassword returns true when it stored the digest.
    EXPECT_TRUE(sha.SetPassword("secret"));
    sha.SetSFTP(true);
    sha.SetTunnel(true);
    CQuorvelUser& key = users.Append();
    key.SetLogin(Repeat('k', 300));
    key.SetKind(kAuthPublicKey);
    key.SetDomain(Repeat('d', 300));
    key.SetShell(true);
    key.SetSFTP(true);
}

// Byte-wise equality, reporting the first differing offset.
template <typename T>
void ExpectSameImage(const T& a, const T& b, const std::string& what) {
    // Compares the raw bytes, so padding and the bytes after each text's terminator count as well.
    const auto* pa = reinterpret_cast<const unsigned char*>(&a);
    const auto* pb = reinterpret_cast<const unsigned char*>(&b);
    for (size_t i = 0; i < sizeof(T); ++i) {
        if (pa[i] != pb[i]) {
            ADD_FAILURE() << what << ": first difference at offset " << i;
            return;
        }
    }
}

// Only the fixed records are compared, in list order.
void ExpectSameUsers(const CQuorvelUsers& a, const CQuorvelUsers& b) {
    ASSERT_EQ(a.Count(), b.Count());
    for (size_t i = 0; i < a.Count(); ++i) {
        ExpectSameImage(a.At(i)->Record(), b.At(i)->Record(), "user " + std::to_string(i));
    }
}

// Low byte first, matching the binary file's length fields; for example 5288 gives A8 14 00 00.
std::string LittleEndian(uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

// Load returns 0 when no settings file exists, and it still clears the users passed in. The
// defaults use the program directory, and the mode starts as INI.
TEST(SettingsFile, FreshDirectoryGivesDefaults) {
    TempDir dir;
    CQuorvelSettings settings(dir.Path());
    CQuorvelUsers users;
    users.Append().SetLogin("stale");
    EXPECT_EQ(settings.Load(users), 0);
    const ServerSettings& s = settings.Active();
    EXPECT_EQ(s.SSHRun, 1);
    EXPECT_EQ(FieldText(s.SSHListenAddress), "0.0.0.0");
    EXPECT_EQ(s.SSHListenPort, 22);
    EXPECT_EQ(s.TelnetRun, 0);
    EXPECT_EQ(FieldText(s.TelnetListenAddress), "0.0.0.0");
    EXPECT_EQ(s.TelnetListenPort, 23);
    EXPECT_EQ(FieldText(s.RSAKeyPath), "");
    EXPECT_EQ(FieldText(s.DSAKeyPath), "");
    EXPECT_EQ(FieldText(s.ECDSAKeyPath), "");
    EXPECT_EQ(users.Count(), 0u);
    EXPECT_EQ(s.LogEvents, 0);
    EXPECT_EQ(FieldText(s.LogFilePath), dir.Path() + "quorvel.log");
    EXPECT_EQ(FieldText(s.SSHPublickeyPath), dir.Path());
    EXPECT_EQ(FieldText(s.SFTPHomePath), "$HOME/");
    EXPECT_EQ(s.SSHMACs, 65535);
    EXPECT_EQ(s.Reserved, 9);
    EXPECT_EQ(s.UpdateCheckOnStartup, 1);
    EXPECT_EQ(s.UpdateShowMessages, 1);
    EXPECT_EQ(s.TelnetNewConsole, 1);
    EXPECT_EQ(s.SSHNewConsole, 1);
    EXPECT_EQ(settings.Mode(), StorageMode::Ini);
    // With nothing loaded, the stored copy equals the default active record.
    ExpectSameImage(settings.Stored(), settings.Active(), "stored vs active");
}

// SHELL fills both command fields, and an empty or unset SHELL falls back to /bin/sh. An empty
// program directory leaves LogFilePath as the bare file name. The variable is put back afterwards
// because the process environment is shared.
TEST(SettingsFile, DefaultShellComesFromEnvironment) {
    const char* saved = std::getenv("SHELL");
    std::string savedValue = saved != nullptr ? saved : "";
    struct Case {
        const char* shell;  // nullptr: unset
        const char* expected;
    } cases[] = {{"/usr/bin/fish", "/usr/bin/fish"}, {"", "/bin/sh"}, {nullptr, "/bin/sh"}};
    for (const Case& c : cases) {
        if (c.shell != nullptr) {
            setenv("SHELL", c.shell, 1);
        } else {
            unsetenv("SHELL");
        }
        ServerSettings s;
        ApplyDefaults(s, "");
        EXPECT_EQ(FieldText(s.TelnetCMD), c.expected);
        EXPECT_EQ(FieldText(s.SSHCMD), c.expected);
        EXPECT_EQ(FieldText(s.LogFilePath), "quorvel.log");
    }
    if (saved != nullptr) {
        setenv("SHELL", savedValue.c_str(), 1);
    } else {
        unsetenv("SHELL");
    }
}

// The directory is cut to 248 characters so that quorvel.log, 11 more, still fits in the log path.
// SSHPublickeyPath, with no file name, keeps the first 260.
TEST(SettingsFile, LongProgramDirectoryKeepsLogFileName) {
    std::string dir = "/" + Repeat('p', 300) + "/";
    ServerSettings s;
    ApplyDefaults(s, dir);
    EXPECT_EQ(FieldText(s.LogFilePath), dir.substr(0, 248) + "quorvel.log");
    EXPECT_EQ(FieldText(s.SSHPublickeyPath), dir.substr(0, 260));
}

TEST(SettingsFile, RoundTripsInBothStorageModes) {
    // Each mode is saved, then loaded with the opposite mode passed in. The mode therefore has to
    // come back from the file that was found, not from the argument.
    for (StorageMode mode : {StorageMode::Ini, StorageMode::Binary}) {
        SCOPED_TRACE(mode == StorageMode::Ini ? "INI" : "binary");
        TempDir dir;
        const ServerSettings record = FullRecord();
        CQuorvelUsers users;
        FillUsers(users);
        ASSERT_EQ(SaveSettingsFile(dir.Path(), record, users, mode), 1);

        ServerSettings loaded;
        CQuorvelUsers loadedUsers;
        StorageMode loadedMode = mode == StorageMode::Ini ? StorageMode::Binary : StorageMode::Ini;
        ASSERT_EQ(LoadSettingsFile(dir.Path(), loaded, loadedUsers, loadedMode), 1);
        EXPECT_EQ(loadedMode, mode);
        ExpectSameImage(record, loaded, "settings");
        ExpectSameUsers(users, loadedUsers);
        EXPECT_EQ(FieldText(loaded.ECDSAKeyPath), "/etc/quorvel/ecdsa");
        // Find matches logins without regard to case, since the user was stored as Bob.
        EXPECT_TRUE(loadedUsers.Find("bob")->CheckPassword("secret"));

        // Both formats must be written with mode 0600.
        struct stat st {};
        const char* name = mode == StorageMode::Ini ? "QuorvelService.ini" : "QuorvelService.cfg";
        ASSERT_EQ(stat(dir.File(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds password digests";
    }
}

// FormatSettingsIni is compared byte for byte with a checked-in file. Any change in key order,
// spelling or line endings breaks it, and reading in binary mode keeps the file's endings.
TEST(SettingsFile, GoldenIniText) {
    ServerSettings s;
    ApplyDefaults(s, "/opt/quorvel/");
    SetFieldText(s.TelnetCMD, "/bin/bash");
    SetFieldText(s.SSHCMD, "/bin/bash");
    SetFieldText(s.SSHBanner, " Authorized use only ");
    SetFieldText(s.RSAKeyPath, "/opt/quorvel/RSAKey.cfg");
    SetFieldText(s.ECDSAKeyPath, "/opt/quorvel/ECDSAKey.cfg");
    s.SSHPasswordAuth = 2;
    s.HostRestrictionsAllow = 1;
    SetFieldText(s.HostRestrictions, "127.0.0.1\r\n10.0.0.0/8\r\n");
    s.UpdateLastMessageID = -3;
    CQuorvelUsers users;
    // A zero-filled UserRecord carrying kDigestA gives a fixed Password line, and unset bytes stay
    // zero for the later byte comparison.
    UserRecord bob{};
    SetFieldText(bob.Name, "bob");
    bob.Auth = kAuthPassword;
    std::memcpy(bob.PasswordDigest, kDigestA, 20);
    bob.Shell = 1;
    bob.SFTP = 1;
    users.Append(CQuorvelUser(bob));
    CQuorvelUser& carol = users.Append();
    carol.SetLogin("carol");
    carol.SetDomain("CORP");
    carol.SetTunnel(true);

    std::ifstream in(std::string(QV_TEST_DATA) + "/service/golden.ini", std::ios::binary);
    ASSERT_TRUE(in.good());
    std::string golden{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(FormatSettingsIni(s, users), golden);

    // And the golden text reads back to the record, except the list's "/".
    ServerSettings loaded;
    // loaded starts from the same defaults as s, so the comparison covers only what the text sets.
    ApplyDefaults(loaded, "/opt/quorvel/");
    CQuorvelUsers loadedUsers;
    ReadSettingsIni(IniFile(golden), loaded, loadedUsers);
    // The "/" in the list was written as it stands and reads back as a line feed, so the expected
    // record is adjusted before comparing.
    SetFieldText(s.HostRestrictions, "127.0.0.1\r\n10.0.0.0\n8\r\n");
    ExpectSameImage(s, loaded, "settings");
    ExpectSameUsers(users, loadedUsers);
}

// CRLF is written as "\/" and read back as CRLF. A lone "/" reads back as LF and a lone "\" as CR,
// so lists holding either character do not round-trip.
TEST(SettingsFile, EncodingsOfHostListAndPassword) {
    struct ListCase {
        const char* stored;
        const char* written;
        const char* readBack;
    } lists[] = {
        {"10.0.0.1\r\n10.0.0.2", "10.0.0.1\\/10.0.0.2", "10.0.0.1\r\n10.0.0.2"},
        {"10.0.0.0/24", "10.0.0.0/24", "10.0.0.0\n24"},
        {"a\\b", "a\\b", "a\rb"},
        {"", "", ""},
    };
    for (const ListCase& c : lists) {
        EXPECT_EQ(EncodeHostRestrictions(c.stored), c.written);
        EXPECT_EQ(DecodeHostRestrictions(c.written), c.readBack);
    }

    // kDigestA is SHA-1 of "password"; its bytes sum to 0x97F, check byte 7F.
    const std::string good = "5BC1185FE479C8759E0AFB88287B6CC3B6C10B7410";
    // The encoding is forty upper-case hex digits of the digest followed by two more for the check
    // byte.
    EXPECT_EQ(EncodePasswordDigest(kDigestA), good);
    struct DigestCase {
        std::string text;
        bool accepted;
    } digests[] = {
        {good, true},
        {"5baa61e4c9b93f3f0682250b6cf8331b7ee68fd87f", true},
        {good.substr(0, 40) + "7E", false},  // wrong check byte
        {good.substr(0, 41), false},
        {good + "0", false},
        {good.substr(0, 40), false},
        {"G" + good.substr(1), false},
        {" " + good.substr(1), false},
        {"", false},
    };
    // The 0xEE fill shows whether a rejected text wrote anything. Lower case is accepted, but a
    // wrong length, a non-hex character or a wrong check byte is refused.
    for (const DigestCase& c : digests) {
        uint8_t digest[20];
        std::memset(digest, 0xEE, sizeof digest);
        EXPECT_EQ(DecodePasswordDigest(c.text, digest), c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(std::memcmp(digest, kDigestA, 20), 0) << c.text;
        } else {
            EXPECT_EQ(digest[0], 0xEE) << "a rejected value leaves the digest: " << c.text;
        }
    }
}

// The same "/" decoding, this time through a full save and load of the INI file.
TEST(SettingsFile, HostListWithSlashComesBackAsLineBreak) {
    TempDir dir;
    CQuorvelSettings settings(dir.Path());
    CQuorvelUsers users;
    settings.Load(users);
    SetFieldText(settings.Active().HostRestrictions, "192.168.0.0/16\r\n10.*");
    ASSERT_EQ(settings.Save(users), 1);
    ASSERT_EQ(settings.Load(users), 1);
    EXPECT_EQ(FieldText(settings.Active().HostRestrictions), "192.168.0.0\n16\r\n10.*");
}

// Each text is written next to a binary file, which the load must ignore. The check then sees the
// loaded record and users.
TEST(SettingsFile, IniUserSectionsAndDamagedValues) {
    // Each case is a settings file and what must come of it.
    struct Case {
        const char* name;
        std::string text;
        void (*check)(const ServerSettings&, const CQuorvelUsers&);
    } cases[] = {
        {"user without Password or Name",
         "[Users]\nUserCount=2\n[User0]\nAuth=1\nShell=1\n[User1]\nName=x\n",
         [](const ServerSettings&, const CQuorvelUsers& u) {
             ASSERT_EQ(u.Count(), 2u);
             EXPECT_EQ(u.At(0)->Login(), "???");
             EXPECT_EQ(u.At(0)->Kind(), kAuthPassword);
             EXPECT_FALSE(u.At(0)->HasPassword());
             EXPECT_FALSE(u.At(0)->CheckPassword(""));
             EXPECT_TRUE(u.At(0)->Shell());
             EXPECT_EQ(u.At(1)->Kind(), kAuthNT);
             EXPECT_EQ(u.At(1)->Domain(), "");
             EXPECT_FALSE(u.At(1)->Shell() || u.At(1)->SFTP() || u.At(1)->Tunnel());
         }},
        {"digest with wrong check byte",
         "[Users]\nUserCount=1\n[User0]\nName=eve\nAuth=1\n"
         "Pavviryh=8VFE44Q3U5P19P7D4123763A2FY4012A0OG84LM127\n",
         [](const ServerSettings&, const CQuorvelUsers& u) {
             ASSERT_EQ(u.Count(), 1u);
             EXPECT_FALSE(u.At(0)->HasPassword());
             EXPECT_FALSE(u.At(0)->CheckPassword("password"));
         }},
        {"valid digest of \"password\"",
         "[Users]\nUserCount=1\n[User0]\nName=eve\nAuth=1\n"
         "Papqjybw=2WWG30H2O5Z07U4R0070082U8DN3747N5ET46JJ27I\n",
         [](const ServerSettings&, const CQuorvelUsers& u) {
             ASSERT_EQ(u.Count(), 1u);
             EXPECT_TRUE(u.At(0)->CheckPassword("password"));
             EXPECT_FALSE(u.At(0)->CheckPassword("Password"));
         }},
        {"huge UserCount", "[Users]\nUserCount=2147483647\n[User0]\nName=a\n[User1]\nName=b\n",
         [](const ServerSettings&, const CQuorvelUsers& u) {
             // Bounded by the sections present: Users, User0, User1.
             ASSERT_EQ(u.Count(), 3u);
             EXPECT_EQ(u.At(0)->Login(), "a");
             EXPECT_EQ(u.At(1)->Login(), "b");
             EXPECT_EQ(u.At(2)->Login(), "???");
         }},
        {"negative UserCount", "[Users]\nUserCount=-4\n[User0]\nName=a\n",
         [](const ServerSettings&, const CQuorvelUsers& u) { EXPECT_EQ(u.Count(), 0u); }},
        {"overlong values are cut to their widths",
         "[Telnet server]\nTelnetListenAddress=" + Repeat('1', 5000) + "\nTelnetBanner=" +
             Repeat('b', 5000) + "\n[Access filtering]\nHostRestrictions=" + Repeat('h', 5000) +
             "\n[Users]\nUserCount=1\n[User0]\nName=" + Repeat('n', 5000) +
             "\nDomain=" + Repeat('d', 5000) + "\n",
         [](const ServerSettings& s, const CQuorvelUsers& u) {
             // The widths are 255 characters for the listen address, login and domain, 260 for the
             // banner and 2047 for the host list. The port, which was absent, stays at its default
             // of 23.
             EXPECT_EQ(FieldText(s.TelnetListenAddress), Repeat('1', 255));
             EXPECT_EQ(FieldText(s.TelnetBanner), Repeat('b', 260));
             EXPECT_EQ(FieldText(s.HostRestrictions), Repeat('h', 2047));
             EXPECT_EQ(s.TelnetListenPort, 23);
             ASSERT_EQ(u.Count(), 1u);
             EXPECT_EQ(u.At(0)->Login(), Repeat('n', 255));
             EXPECT_EQ(u.At(0)->Domain(), Repeat('d', 255));
         }},
        {"garbage keeps defaults",
         std::string("\x01\xff[[[\n=\n[SSH server\nSSHListenPort=junk\nSSHRun=0\n\0\0[", 49),
         [](const ServerSettings& s, const CQuorvelUsers& u) {
             // "[SSH server" without "]" still opens the section.
             EXPECT_EQ(s.SSHListenPort, 22);
             // The junk port keeps its default, but SSHRun=0 after it still applies, so one bad
             // value does not end the section.
             EXPECT_EQ(s.SSHRun, 0);
             EXPECT_EQ(FieldText(s.SSHListenAddress), "0.0.0.0");
             EXPECT_EQ(u.Count(), 0u);
         }},
        {"empty file", "",
         [](const ServerSettings& s, const CQuorvelUsers& u) {
             EXPECT_EQ(s.SSHRun, 1);
             EXPECT_EQ(s.SSHListenPort, 22);
             EXPECT_EQ(u.Count(), 0u);
         }},
        {"old file without ECDSAKeyPath", "[SSH server]\nRSAKeyPath=/k/rsa\nDSAKeyPath=/k/dsa\n",
         [](const ServerSettings& s, const CQuorvelUsers&) {
             EXPECT_EQ(FieldText(s.RSAKeyPath), "/k/rsa");
             // A file without ECDSAKeyPath leaves that path empty.
             EXPECT_EQ(FieldText(s.ECDSAKeyPath), "");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write("QuorvelService.ini", c.text);
        dir.Write("QuorvelService.cfg", "ignored while an INI file exists");
        ServerSettings s;
        CQuorvelUsers users;
        // mode starts as Binary, so the check below sees the load switch it to Ini.
        StorageMode mode = StorageMode::Binary;
        ASSERT_EQ(LoadSettingsFile(dir.Path(), s, users, mode), 1);
        EXPECT_EQ(mode, StorageMode::Ini);
        c.check(s, users);
    }
}

// The binary file is a 4-byte length, that many bytes of the record, a 4-byte user count, then
// user records. A short block fills only its prefix and keeps defaults after it, and a long one
// skips the surplus. Partial user records and counts beyond the data are dropped, and a huge block
// length reads the record but no users.
TEST(SettingsFile, BinaryFileBlockLengthsAndTruncation) {
    const ServerSettings full = FullRecord();
    const std::string image(reinterpret_cast<const char*>(&full), sizeof full);
    CQuorvelUsers someUsers;
    FillUsers(someUsers);
    // Each user record is 548 bytes in the file.
    const std::string user0(reinterpret_cast<const char*>(&someUsers.At(0)->Record()), 548);
    const std::string user1(reinterpret_cast<const char*>(&someUsers.At(1)->Record()), 548);

    ServerSettings defaults;
    struct Case {
        const char* name;
        std::string bytes;
        size_t users;
        // Offset below which the image comes from the file, above it defaults.
        size_t fromFile;
        const char* firstLogin;
    } cases[] = {
        {"exact", LittleEndian(5288) + image + LittleEndian(2) + user0 + user1, 2, 5288, "alice"},
        {"short block keeps later defaults",
         LittleEndian(1052) + image.substr(0, 1052) + LittleEndian(1) + user0, 1, 1052, "alice"},
        {"long block skips the surplus",
         LittleEndian(5300) + image + std::string(12, '\x7f') + LittleEndian(1) + user1, 1, 5288,
         "Bob"},
        {"short user record is skipped",
         LittleEndian(5288) + image + LittleEndian(3) + user0 + user1 + user0.substr(0, 300), 2,
         5288, "alice"},
        {"huge user count", LittleEndian(5288) + image + LittleEndian(0xFFFFFFFF) + user0, 1, 5288,
         "alice"},
        {"truncated block", LittleEndian(5288) + image.substr(0, 100), 0, 100, ""},
        {"truncated length", std::string("\x10\x00", 2), 0, 0, ""},
        {"empty file", "", 0, 0, ""},
        {"huge block length", LittleEndian(0xFFFFFFFF) + image + LittleEndian(1) + user0, 0, 5288,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Defaults are recomputed per temporary directory because some of them contain the program
        // directory's path.
        ApplyDefaults(defaults, dir.Path());
        dir.Write("QuorvelService.cfg", c.bytes);
        CQuorvelSettings settings(dir.Path());
        CQuorvelUsers users;
        ASSERT_EQ(settings.Load(users), 1);
        EXPECT_EQ(settings.Mode(), StorageMode::Binary);
        const auto* got = reinterpret_cast<const unsigned char*>(&settings.Active());
        const auto* fromFile = reinterpret_cast<const unsigned char*>(&full);
        const auto* fromDefaults = reinterpret_cast<const unsigned char*>(&defaults);
        // Bytes below fromFile must come from the file image. The rest of the 5288-byte record
        // must match the defaults.
        EXPECT_EQ(std::memcmp(got, fromFile, c.fromFile), 0);
        EXPECT_EQ(std::memcmp(got + c.fromFile, fromDefaults + c.fromFile, 5288 - c.fromFile), 0);
        ASSERT_EQ(users.Count(), c.users);
        if (c.users > 0) {
            EXPECT_EQ(users.At(0)->Login(), c.firstLogin);
        }
    }
}

// Filling every byte with A or B leaves no terminator in any text field. Loading must cut each
// field to its width minus one.
TEST(SettingsFile, BinaryTextFieldsWithoutTerminatorAreCut) {
    ServerSettings s;
    std::memset(&s, 'A', sizeof s);
    UserRecord u;
    std::memset(&u, 'B', sizeof u);
    TempDir dir;
    dir.Write("QuorvelService.cfg",
              LittleEndian(5288) + std::string(reinterpret_cast<const char*>(&s), sizeof s) +
                  LittleEndian(1) + std::string(reinterpret_cast<const char*>(&u), sizeof u));
    CQuorvelSettings settings(dir.Path());
    CQuorvelUsers users;
    ASSERT_EQ(settings.Load(users), 1);
    EXPECT_EQ(FieldText(settings.Active().TelnetListenAddress), Repeat('A', 255));
    EXPECT_EQ(FieldText(settings.Active().LogFilePath), Repeat('A', 260));
    EXPECT_EQ(FieldText(settings.Active().HostRestrictions), Repeat('A', 2047));
    ASSERT_EQ(users.Count(), 1u);
    EXPECT_EQ(users.At(0)->Login(), Repeat('B', 255));
    EXPECT_EQ(users.At(0)->Domain(), Repeat('B', 255));
}

TEST(SettingsFile, StorageModeFollowsLastLoad) {
    TempDir dir;
    CQuorvelUsers users;
    FillUsers(users);
    ASSERT_EQ(SaveSettingsFile(dir.Path(), FullRecord(), users, StorageMode::Binary), 1);

    CQuorvelSettings settings(dir.Path());
    ASSERT_EQ(settings.Load(users), 1);
    ASSERT_EQ(settings.Mode(), StorageMode::Binary);
    settings.Active().SSHListenPort = 2200;
    ASSERT_EQ(settings.Save(users), 1);
    EXPECT_FALSE(std::ifstream(dir.File("QuorvelService.ini")).good());
    // A successful save makes the stored copy equal the active record.
    ExpectSameImage(settings.Stored(), settings.Active(), "save copies active to stored");

    // In binary mode the last message identifier goes through a full save
    // and creates no INI file that would hide the binary settings.
    settings.Active().UpdateLastMessageID = 99;
    ASSERT_EQ(settings.SaveLastMessageID(users), 1);
    EXPECT_FALSE(std::ifstream(dir.File("QuorvelService.ini")).good());
    ASSERT_EQ(settings.Load(users), 1);
    EXPECT_EQ(settings.Active().UpdateLastMessageID, 99);
    EXPECT_EQ(settings.Active().SSHListenPort, 2200);
    EXPECT_EQ(users.Count(), 3u);

    // An INI file takes precedence once it exists.
    dir.Write("QuorvelService.ini", "[SSH server]\nSSHListenPort=2022\n");
    ASSERT_EQ(settings.Load(users), 1);
    EXPECT_EQ(settings.Mode(), StorageMode::Ini);
    EXPECT_EQ(settings.Active().SSHListenPort, 2022);
    // The INI file lists no users, so the list comes back empty.
    EXPECT_EQ(users.Count(), 0u);
}

// In INI mode SaveLastMessageID rewrites only that one key in the existing file. Comments, unknown
// sections and other values stay as written, and unsaved changes to the active record are not
// written.
TEST(SettingsFile, LastMessageIdAloneInIniMode) {
    TempDir dir;
    dir.Write("QuorvelService.ini",
              "; hand-written\n[SSH server]\nSSHListenPort=2022\n[Custom]\nKeep=1\n"
              "[Automatic updates]\nUpdateLastMessageID=1\n");
    CQuorvelSettings settings(dir.Path());
    CQuorvelUsers users;
    ASSERT_EQ(settings.Load(users), 1);
    settings.Active().UpdateLastMessageID = 12;
    settings.Active().SSHListenPort = 9999;  // not saved by this call
    ASSERT_EQ(settings.SaveLastMessageID(users), 1);
    EXPECT_EQ(dir.Read("QuorvelService.ini"),
              "; hand-written\n[SSH server]\nSSHListenPort=2022\n[Custom]\nKeep=1\n"
              "[Automatic updates]\nUpdateLastMessageID=12\n");
}

TEST(SettingsFile, UndoCopyRestoresActive) {
    TempDir dir;
    CQuorvelSettings settings(dir.Path());
    CQuorvelUsers users;
    settings.Load(users);
    settings.TakeUndo();
    settings.Active().TelnetListenPort = 1;
    SetFieldText(settings.Active().SSHCMD, "/bin/false");
    // Nothing was saved since Load, so a correct restore makes the active record equal Stored
    // again.
    settings.RestoreUndo();
    ExpectSameImage(settings.Active(), settings.Stored(), "undo");
}

TEST(SettingsFile, FailedSaveReportsFailureAndLeavesNoTemporaryFile) {
    TempDir dir;
    CQuorvelUsers users;
    // Saving into a directory that does not exist returns 0 in both modes.
    EXPECT_EQ(SaveSettingsFile(dir.Path() + "missing/", FullRecord(), users, StorageMode::Ini), 0);
    EXPECT_EQ(SaveSettingsFile(dir.Path() + "missing/", FullRecord(), users, StorageMode::Binary),
              0);
    // A directory in the file's place cannot be replaced.
    std::filesystem::create_directory(dir.File("QuorvelService.ini"));
    std::filesystem::create_directory(dir.File("QuorvelService.cfg"));
    EXPECT_EQ(SaveSettingsFile(dir.Path(), FullRecord(), users, StorageMode::Ini), 0);
    EXPECT_EQ(SaveSettingsFile(dir.Path(), FullRecord(), users, StorageMode::Binary), 0);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.Path())) {
        ++entries;
    }
    // Only the two directories remain, so the failed saves left no other file behind.
    EXPECT_EQ(entries, 2u);
}

TEST(SettingsFile, CipherAndMacChoices) {
    struct Case {
        int32_t stored;
        int32_t cipher;
    } ciphers[] = {{0, 0}, {1, 0}, {2, 2}, {3, 3}, {8, 8}, {9, 0}, {99, 99}, {-1, 0}};
    // Stored values 1 and 9 and negative values all map to choice 0, while the others pass
    // through.
    for (const Case& c : ciphers) EXPECT_EQ(EffectiveCipherChoice(c.stored), c.cipher);

    struct MacCase {
        int32_t stored;
        bool md5;
        bool hmac;
    } macs[] = {{65535, true, false},
                {65536, true, false},
                {1, false, true},
                {2, true, true},
                {0, true, false}};
    // 1 shows HMAC only and 2 shows both. 65535, 65536 and 0 show MD5 only. Storing neither
    // returns the second argument unchanged.
    for (const MacCase& c : macs) {
        MacChoice shown = MacChoiceShown(c.stored);
        EXPECT_EQ(shown.md5, c.md5) << c.stored;
        EXPECT_EQ(shown.hmac, c.hmac) << c.stored;
    }
    EXPECT_EQ(MacChoiceStored({false, true}, 5), 1);
    EXPECT_EQ(MacChoiceStored({true, true}, 5), 2);
    EXPECT_EQ(MacChoiceStored({true, false}, 5), 65536);
    EXPECT_EQ(MacChoiceStored({false, false}, 5), 5);
}

// Every text field of the record must end inside its width, whatever a file
// held; a missing terminator would let readers run into the next field.
void ExpectTerminated(const ServerSettings& s, const CQuorvelUsers& users) {
    struct Field {
        const char* text;
        size_t width;
    } fields[] = {
        {s.TelnetListenAddress, sizeof s.TelnetListenAddress},
        {s.TelnetBanner, sizeof s.TelnetBanner},
        {s.TelnetCMD, sizeof s.TelnetCMD},
        {s.SSHListenAddress, sizeof s.SSHListenAddress},
        {s.SSHBanner, sizeof s.SSHBanner},
        {s.SSHCMD, sizeof s.SSHCMD},
        {s.SSHPublickeyPath, sizeof s.SSHPublickeyPath},
        {s.RSAKeyPath, sizeof s.RSAKeyPath},
        {s.DSAKeyPath, sizeof s.DSAKeyPath},
        {s.ECDSAKeyPath, sizeof s.ECDSAKeyPath},
        {s.SFTPHomePath, sizeof s.SFTPHomePath},
        {s.HostRestrictions, sizeof s.HostRestrictions},
        {s.LogFilePath, sizeof s.LogFilePath},
    };
    // A strnlen below the width proves that a NUL lies inside the field.
    for (const Field& f : fields) EXPECT_LT(strnlen(f.text, f.width), f.width);
    for (size_t i = 0; i < users.Count(); ++i) {
        const UserRecord& u = users.At(i)->Record();
        EXPECT_LT(strnlen(u.Name, sizeof u.Name), sizeof u.Name);
        EXPECT_LT(strnlen(u.Domain, sizeof u.Domain), sizeof u.Domain);
    }
}

// Damaged copies of valid files: random bytes overwritten (line breaks,
// brackets, "=", NUL and anything else) and random truncation. A fixed seed
// keeps every run the same.
TEST(SettingsFile, DamagedFilesLoadWithinBounds) {
    CQuorvelUsers users;
    FillUsers(users);
    const std::string originals[] = {FormatSettingsIni(FullRecord(), users),
                                     FormatSettingsBinary(FullRecord(), users)};
    const char* names[] = {"QuorvelService.ini", "QuorvelService.cfg"};
    const char specials[] = {'\n', '\r', '[', ']', '=', '\0', '\\', '/', '%', '"', '\xff'};
    uint32_t state = 12345;
    auto next = [&state](uint32_t bound) {
        // A linear congruential step. The shift drops the low bits, which repeat with the shortest
        // periods.
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    };
    for (int round = 0; round < 400; ++round) {
        const int which = round % 2;
        std::string bytes = originals[which];
        for (uint32_t edits = 1 + next(8); edits > 0; --edits) {
            char value =
                next(2) != 0 ? specials[next(sizeof specials)] : static_cast<char>(next(256));
            // Indices are drawn over the current size, so each edit lands inside the file.
            bytes[next(static_cast<uint32_t>(bytes.size()))] = value;
        }
        // One round in three on average also truncates the file to a random shorter length.
        if (next(3) == 0) bytes.resize(next(static_cast<uint32_t>(bytes.size())));

        TempDir dir;
        dir.Write(names[which], bytes);
        CQuorvelSettings settings(dir.Path());
        CQuorvelUsers loaded;
        ASSERT_EQ(settings.Load(loaded), 1) << "round " << round;
        ExpectTerminated(settings.Active(), loaded);
        // An INI file cannot give more users than it has "[" characters. A binary file cannot give
        // more than the whole user records that fit in its bytes.
        size_t bound = which == 0 ? std::count(bytes.begin(), bytes.end(), '[')
                                  : bytes.size() / kUserRecordSize;
        EXPECT_LE(loaded.Count(), bound) << "round " << round;
    }
}

TEST(SettingsFile, LastMessageIdRefusesToCutAnOversizedFile) {
    TempDir dir;
    dir.Write("QuorvelService.ini", "[Automatic updates]\nUpdateLastMessageID=1\n");
    // A sparse tail takes no time to write.
    const uintmax_t size = kMaxIniFileSize + 100;
    std::filesystem::resize_file(dir.File("QuorvelService.ini"), size);
    // A file over kMaxIniFileSize is refused, with 0 returned. It keeps its full size rather than
    // being rewritten from a partial read.
    EXPECT_EQ(SaveLastMessageIdToIni(dir.Path(), 5), 0);
    EXPECT_EQ(std::filesystem::file_size(dir.File("QuorvelService.ini")), size);
}

// QUORVEL_HOME is made absolute against the current directory and given a trailing slash. When it
// is empty or unset, the directory of /proc/self/exe is used. The variable is restored afterwards.
TEST(SettingsFile, ProgramDirectorySources) {
    const char* saved = std::getenv("QUORVEL_HOME");
    const std::string savedValue = saved != nullptr ? saved : "";
    std::error_code ec;
    const std::string exeDir =
        std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string() + "/";
    ASSERT_FALSE(ec);
    struct Case {
        const char* home;  // nullptr: unset
        std::string expected;
    } cases[] = {
        {"/opt/quorvel", "/opt/quorvel/"},
        {"/opt/quorvel/", "/opt/quorvel/"},
        {"relative/home", std::filesystem::current_path().string() + "/relative/home/"},
        {"", exeDir},
        {nullptr, exeDir},
    };
    for (const Case& c : cases) {
        if (c.home != nullptr) {
            setenv("QUORVEL_HOME", c.home, 1);
        } else {
            unsetenv("QUORVEL_HOME");
        }
        EXPECT_EQ(ProgramDirectory(), c.expected) << (c.home ? c.home : "(unset)");
    }
    if (saved != nullptr) {
        setenv("QUORVEL_HOME", savedValue.c_str(), 1);
    } else {
        unsetenv("QUORVEL_HOME");
    }
    CQuorvelSettings none("");
    // An empty directory counts as no installation, while a non-empty one gets a trailing slash.
    EXPECT_FALSE(none.InstallationFound());
    CQuorvelSettings found("/opt/quorvel");
    EXPECT_TRUE(found.InstallationFound());
    EXPECT_EQ(found.ProgramDirectory(), "/opt/quorvel/");
}

}  // namespace
}  // namespace qv
