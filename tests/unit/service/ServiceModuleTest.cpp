// The service module's pure parts and its platform pieces: command-line
// verbs, the registration file, the systemd unit and notification, and how
// settings become server properties.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/CryptoTable.h"
#include "crypto/HostKey.h"
#include "crypto/SSHKeyPair.h"
#include "net/EventLoop.h"
#include "platform/Registration.h"
#include "platform/Systemd.h"
#include "service/CQuorvelSettings.h"
#include "service/CServiceModule.h"
#include "service/CommandLine.h"
#include "service/ServerOptions.h"
#include "sshd/CqenSSHDCom.h"
#include "unit/service/TempDir.h"

namespace qv {
namespace {

using test::TempDir;

// Only the final blank-separated word counts, compared without case. A leading -, -- or / is
// stripped, as is a path prefix, as in /opt/q/RegServer. Any other last word gives Verb::None,
// including a word after the verb.
TEST(CommandLine, VerbIsTheLastWord) {
    struct Case {
        const char* line;
        Verb verb;
    } cases[] = {
        {"KeyGen", Verb::KeyGen},
        {"keygen", Verb::KeyGen},
        {"-KeyGen", Verb::KeyGen},
        {"/Service", Verb::Service},
        {"--regserver", Verb::RegServer},
        {"-x /UnregServer", Verb::UnregServer},
        {"whatever Service", Verb::Service},
        {"/opt/q/RegServer", Verb::RegServer},
        {"KeyGen now", Verb::None},
        {"-Service -x", Verb::None},
        {"KeyGenX", Verb::None},
        {"Key-Gen", Verb::None},
        {"", Verb::None},
        {"-", Verb::None},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseVerb(c.line), c.verb) << c.line;

    // argv[0] is skipped and the rest are joined with single blanks without quoting. The argument
    // "b c" therefore looks like two words. With only argv[0] the result is empty.
    const char* argv[] = {"/usr/bin/QuorvelService", "-a", "b c", "KeyGen"};
    EXPECT_EQ(JoinArguments(4, argv), "-a b c KeyGen");
    EXPECT_EQ(JoinArguments(1, argv), "");
}

// Both flag values must survive writing and parsing. Only the service form carries -Service as its
// parameters.
TEST(Registration, TextRoundTrip) {
    for (bool service : {false, true}) {
        std::string text = RegistrationText(service, "/opt/quorvel/");
        std::optional<Registration> r = ParseRegistration(text);
        ASSERT_TRUE(r.has_value()) << text;
        EXPECT_EQ(r->localService, service);
        EXPECT_EQ(r->serviceParameters, service ? "-Service" : "");
        EXPECT_EQ(r->helpDir, "/opt/quorvel/");
    }
    // A help directory containing a line break makes RegistrationText return empty, so no extra
    // line reaches the file.
    EXPECT_EQ(RegistrationText(false, "/opt/a\nLocalService=x"), "");
    // Without its AppID section a file registers nothing.
    EXPECT_FALSE(ParseRegistration("[AppID\\QuorvelService.EXE]\nLocalService=x\n"));
    EXPECT_FALSE(ParseRegistration(""));
    // LocalService counts only in the AppID section.
    auto r = ParseRegistration(
        "[AppID\\{6D1F08A2-47C3-4B9E-A5D0-2E8B93C71F54}]\r\n@=QuorvelService\r\n"
        "[Other]\r\nLocalService=QuorvelService\r\n[broken\r\n");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->localService);
}

// Results are errno values. ENOENT means the file is absent or unparsable, and EFBIG means it is
// past kMaxRegistrationFileSize. Removing a file that does not exist returns 0.
TEST(Registration, FileLifecycle) {
    TempDir dir;
    Registration r;
    EXPECT_EQ(ReadRegistration(dir.Path(), r), ENOENT);
    EXPECT_EQ(RemoveRegistration(dir.Path()), 0);
    ASSERT_EQ(WriteRegistration(dir.Path(), RegistrationText(true, dir.Path())), 0);
    ASSERT_EQ(ReadRegistration(dir.Path(), r), 0);
    EXPECT_TRUE(r.localService);
    EXPECT_EQ(r.helpDir, dir.Path());
    dir.Write("QuorvelService.reg", std::string(kMaxRegistrationFileSize + 1, ';'));
    EXPECT_EQ(ReadRegistration(dir.Path(), r), EFBIG);
    dir.Write("QuorvelService.reg", "garbage\n");
    EXPECT_EQ(ReadRegistration(dir.Path(), r), ENOENT);
    EXPECT_EQ(RemoveRegistration(dir.Path()), 0);
    EXPECT_EQ(ReadRegistration(dir.Path(), r), ENOENT);
    // Writing under a directory that does not exist fails with ENOENT.
    EXPECT_EQ(WriteRegistration(dir.File("missing/"), "x"), ENOENT);
}

// ExecStart is quoted and % is doubled, so the service manager does not expand specifiers. In
// these calls the Environment line appears with true as the third argument and is absent with
// false.
TEST(Systemd, UnitText) {
    std::string unit = ServiceUnitText("/opt/my q/QuorvelService", "/srv/q%1/", true);
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nAfter=network.target\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nExecStart=\"/opt/my q/QuorvelService\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironment=\"QUORVEL_HOME=/srv/q%%1/\"\n"), std::string::npos) << unit;
    // Specifiers, variables, quotes and backslashes stay literal.
    unit = ServiceUnitText("/a$b/c\"d\\e%f", "/", false);
    // $ is doubled, and quotes and backslashes are escaped with a backslash.
    EXPECT_NE(unit.find("\nExecStart=\"/a$$b/c\\\"d\\\\e%%f\"\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("Environment="), std::string::npos);
    // A line break would add directives of its own.
    EXPECT_EQ(ServiceUnitText("/a\nExecStartPre=/bin/evil", "/", false), "");
    EXPECT_EQ(ServiceUnitText("/a", "/b\r", true), "");
}

// Comment lines are dropped from the packaged file. What remains must equal the generated unit for
// the default install path, with no home and no Environment line.
TEST(Systemd, PackagedUnitIsTheGeneratedOne) {
    std::ifstream in(std::string(QV_TEST_DATA) + "/../../packaging/systemd/quorvelservice.service");
    ASSERT_TRUE(in.good());
    std::string packaged;
    for (std::string line; std::getline(in, line);)
        if (line.empty() || line[0] != '#') packaged += line + "\n";
    EXPECT_EQ(packaged, ServiceUnitText("/opt/quorvel/QuorvelService", "", false));
}

TEST(Systemd, InstallAndRemoveInAPrivateDirectory) {
    TempDir dir;
    // The variable points unit installation at the temporary directory. It is unset at the end
    // because later tests share this process's environment.
    ASSERT_EQ(setenv("QUORVEL_SYSTEMD_UNIT_DIR", dir.Path().c_str(), 1), 0);
    EXPECT_FALSE(ServiceUnitInstalled());
    EXPECT_EQ(RemoveServiceUnit(), 0);
    // Empty unit text is refused with EINVAL, while removing a unit that is not installed
    // succeeds.
    EXPECT_EQ(InstallServiceUnit(""), EINVAL);
    ASSERT_EQ(InstallServiceUnit("[Unit]\n"), 0);
    EXPECT_TRUE(ServiceUnitInstalled());
    EXPECT_EQ(dir.Read("quorvelservice.service"), "[Unit]\n");
    struct stat st {};
    ASSERT_EQ(stat(dir.File("quorvelservice.service").c_str(), &st), 0);
    // The installed unit must be readable by all and writable only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(RemoveServiceUnit(), 0);
    EXPECT_FALSE(ServiceUnitInstalled());
    unsetenv("QUORVEL_SYSTEMD_UNIT_DIR");
}

// Receives one datagram sent by SdNotify to a socket bound at `name`.
std::string NotifyThrough(const std::string& name, bool abstract) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // An abstract address begins with a NUL byte. The name is therefore copied one byte in, and
    // the length counts that byte instead of a terminator.
    std::memcpy(a.sun_path + (abstract ? 1 : 0), name.data(), name.size());
    socklen_t len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
    // A leading @ in NOTIFY_SOCKET selects the abstract namespace, matching the bind above.
    std::string env = (abstract ? "@" : "") + name;
    setenv("NOTIFY_SOCKET", env.c_str(), 1);
    bool sent = SdNotify("READY=1");
    unsetenv("NOTIFY_SOCKET");
    char buffer[64] = {};
    // Nothing is read if SdNotify reported failure. MSG_DONTWAIT keeps recv from blocking when no
    // datagram arrived, which gives an empty string.
    ssize_t n = sent ? recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) : -1;
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Path and abstract sockets must both deliver READY=1. SdNotify fails with no variable, with a
// relative path, and with a path where nothing is bound. NotifySocketPresent still reports true
// for that last case.
TEST(Systemd, Notify) {
    TempDir dir;
    EXPECT_EQ(NotifyThrough(dir.File("notify"), false), "READY=1");
    EXPECT_EQ(NotifyThrough("qv-test-notify-" + std::to_string(getpid()), true), "READY=1");
    unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(NotifySocketPresent());
    EXPECT_FALSE(SdNotify("READY=1"));
    setenv("NOTIFY_SOCKET", "relative/path", 1);
    EXPECT_FALSE(SdNotify("READY=1"));
    setenv("NOTIFY_SOCKET", dir.File("nobody-listens").c_str(), 1);
    EXPECT_TRUE(NotifySocketPresent());
    EXPECT_FALSE(SdNotify("READY=1"));
    unsetenv("NOTIFY_SOCKET");
}

TEST(ServerOptions, AuthenticationMode) {
    // Rows: SSHPasswordAuth 0 Allowed, 1 Disabled, 2 Required; columns the
    // same for SSHPublickeyAuth.
    const int expected[3][3] = {{0, 1, 0}, {2, 2, 2}, {0, 1, 0}};
    // A Disabled password setting gives mode 2 whatever the key setting. Otherwise a Disabled
    // public key gives 1 and anything else 0, so Allowed and Required are treated alike.
    for (int pw = 0; pw < 3; ++pw)
        for (int pk = 0; pk < 3; ++pk)
            EXPECT_EQ(AuthenticationModeFor(pw, pk), expected[pw][pk]) << pw << "," << pk;
}

// A setting that names a regular file yields the file's contents. Anything else is returned as the
// banner itself, so a missing file's path becomes the text.
TEST(ServerOptions, Banner) {
    TempDir dir;
    dir.Write("banner.txt", "Welcome\r\nsecond line\n");
    EXPECT_EQ(BannerFromSetting(dir.File("banner.txt")), "Welcome\r\nsecond line\n");
    EXPECT_EQ(BannerFromSetting(dir.File("missing.txt")), dir.File("missing.txt"));
    EXPECT_EQ(BannerFromSetting("Authorised users only"), "Authorised users only");
    // Only a regular file is read: a directory or a FIFO is taken as text
    // (and a FIFO without writer must not hold the server).
    EXPECT_EQ(BannerFromSetting(dir.Path()), dir.Path());
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    EXPECT_EQ(BannerFromSetting(dir.File("fifo")), dir.File("fifo"));
    // The banner must be exactly the file's first kMaxBannerFileSize bytes, however large the file
    // is.
    std::string big(100000, 'x');
    big[20000] = 'y';
    dir.Write("big.txt", big);
    std::string banner = BannerFromSetting(dir.File("big.txt"));
    EXPECT_EQ(banner.size(), kMaxBannerFileSize);
    EXPECT_EQ(banner, big.substr(0, kMaxBannerFileSize));
}

TEST(ServerOptions, PortsAndTrayTip) {
    // Port 0 is accepted, and the module tests rely on it to get a port chosen by the system. Only
    // values outside 0..65535 fail.
    for (int32_t p : {0, 1, 22, 65535}) EXPECT_TRUE(ValidListenPort(p)) << p;
    for (int32_t p : {-1, 65536, 99999, INT32_MIN}) EXPECT_FALSE(ValidListenPort(p)) << p;

    // Each server gives one CRLF-separated line, naming its listen address when active.
    EXPECT_EQ(TrayTipText(true, "0.0.0.0", false, "0.0.0.0"),
              "SSH active on 0.0.0.0\r\nTelnet not active.");
    EXPECT_EQ(TrayTipText(false, "0.0.0.0", true, "127.0.0.1"),
              "SSH not active.\r\nTelnet active on 127.0.0.1");
    // A long address cuts the whole tip at kMaxTrayTip characters, so here the Telnet line is lost
    // entirely.
    std::string tip = TrayTipText(true, std::string(200, 'a'), true, "b");
    EXPECT_EQ(tip.size(), kMaxTrayTip);
    EXPECT_EQ(tip, ("SSH active on " + std::string(200, 'a')).substr(0, kMaxTrayTip));
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// The module's servers, configured from a settings file, then changed live.
class ModuleTest : public ::testing::Test {
  protected:
    // Before each test a 256-bit EC key is saved as ECDSAKey.cfg and a banner file is written. No
    // settings file is created here, so tests that need one call WriteSettings.
    void SetUp() override {
        CSSHKeyPair keys;
        ASSERT_EQ(keys.Generate(kKeyEC, 256), 0);
        ASSERT_EQ(keys.Save(kKeyEC, dir_.File("ECDSAKey.cfg"), std::nullopt), 0);
        dir_.Write("banner.txt", "From the file\n");
    }

    // Writes the settings file: defaults, then `edit`.
    template <class Edit>
    void WriteSettings(Edit edit) {
        // Load gives a full record of defaults even when no file exists yet, and the edits below
        // start from it.
        CQuorvelSettings settings(dir_.Path());
        CQuorvelUsers users;
        settings.Load(users);
        ServerSettings& s = settings.Active();
        s.LogEvents = 1;
        SetFieldText(s.LogFilePath, dir_.File("quorvel.log"));
        SetFieldText(s.SSHListenAddress, "127.0.0.1");
        SetFieldText(s.TelnetListenAddress, "127.0.0.1");
        // Port 0 lets the system choose a free port, and the server reports it through Port().
        s.SSHListenPort = 0;
        s.TelnetListenPort = 0;
        s.SSHNewConsole = 0;
        s.TelnetNewConsole = 0;
        // The RSA path names a file that does not exist, so only the EC key can load.
        SetFieldText(s.RSAKeyPath, dir_.File("missing-rsa.cfg"));
        SetFieldText(s.ECDSAKeyPath, dir_.File("ECDSAKey.cfg"));
        edit(s);
        // Save returns 1 on success.
        ASSERT_EQ(settings.Save(users), 1);
    }

    // The log without time stamps.
    std::vector<std::string> Log() {
        std::vector<std::string> lines;
        std::istringstream in(dir_.Read("quorvel.log"));
        // substr(19) drops the time stamp at the head of each line. Each kept line starts with the
        // blank that followed it.
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(19));
        return lines;
    }

    TempDir dir_;
    // Members are destroyed in reverse order, so loop_ goes before dir_.
    EventLoop loop_;
};

// Stored ciphers 1 and 9 become choice 0, while 3 and 99 pass through. The auth pair maps as in
// AuthenticationModeFor. The @file row uses the banner file's path, whose contents become the
// banner, while a missing path is sent as it stands.
TEST_F(ModuleTest, ServersFollowTheSettings) {
    struct Case {
        int32_t ciphers, passwordAuth, publickeyAuth;
        const char* banner;  // "@file" names banner.txt
        int cipherChoice, authMode;
        const char* bannerSent;
    } cases[] = {
        {0, 0, 0, "", 0, 0, ""},
        {1, 1, 0, "Welcome", 0, 2, "Welcome"},
        {9, 0, 1, "@file", 0, 1, "From the file\n"},
        {3, 1, 1, "/no/such/banner.txt", 3, 2, "/no/such/banner.txt"},
        {99, 2, 2, "", 99, 0, ""},
    };
    for (const Case& c : cases) {
        std::string banner = c.banner;
        if (banner == "@file") banner = dir_.File("banner.txt");
        WriteSettings([&](ServerSettings& s) {
            s.SSHCiphers = c.ciphers;
            s.SSHPasswordAuth = c.passwordAuth;
            s.SSHPublickeyAuth = c.publickeyAuth;
            s.SSHTimeout = 70000;  // kept as 16 bits
            s.TelnetRun = 1;
            SetFieldText(s.SSHBanner, banner);
            SetFieldText(s.SSHCMD, "/bin/true");
        });
        // A fresh module per row loads the settings just written. The log file keeps growing
        // across rows.
        CServiceModule module(dir_.Path());
        module.InitializeApplication();
        CqenSSHDCom* ssh = module.SSHServer();
        ASSERT_NE(ssh, nullptr);
        EXPECT_TRUE(module.SSHActive());
        EXPECT_TRUE(module.TelnetActive());
        EXPECT_NE(ssh->Port(), 0);
        EXPECT_EQ(ssh->ListenAddress(), "127.0.0.1");
        EXPECT_EQ(ssh->Protocol(), kProtocolSSH2);
        EXPECT_EQ(module.TelnetServer()->Protocol(), kProtocolTelnet);
        EXPECT_EQ(ssh->CipherChoice(), c.cipherChoice) << c.ciphers;
        EXPECT_EQ(ssh->AuthenticationMode(), c.authMode) << c.passwordAuth << c.publickeyAuth;
        EXPECT_EQ(ssh->Banner(), c.bannerSent);
        // 70000 is held in 16 bits, so the server sees 70000 − 65536 = 4464.
        EXPECT_EQ(ssh->IdleTimeout(), 70000 % 65536);
        EXPECT_EQ(ssh->ShellCommand(), "/bin/true");
        EXPECT_TRUE(ssh->Keys()->HasKey(kKeyEC));
        // The missing RSA key file does not stop the server. It runs with the EC key alone.
        EXPECT_FALSE(ssh->Keys()->HasKey(kKeyRSA));
        EXPECT_EQ(ssh->Events(), &module.Handler().SSHEvents());
        EXPECT_EQ(module.TrayTip(), "SSH active on 127.0.0.1\r\nTelnet active on 127.0.0.1");
        module.Shutdown();
        EXPECT_EQ(module.SSHServer(), nullptr);
    }
    // Each row logs four lines: Telnet starts before SSH and stops before SSH. Only the first
    // row's four lines are checked by content.
    std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 4u * std::size(cases));
    EXPECT_EQ(log[0], " Telnet server started.");
    EXPECT_EQ(log[1], " SSH server started.");
    EXPECT_EQ(log[2], " Telnet server stopped.");
    EXPECT_EQ(log[3], " SSH server stopped.");
}

// ApplySSHLiveSettings pushes the timeout, ciphers, auth mode and banner into the running server.
// The changed port only takes effect when the server is started again.
TEST_F(ModuleTest, LiveSettingsAndRestart) {
    WriteSettings([](ServerSettings& s) { SetFieldText(s.SSHBanner, "Old banner"); });
    CServiceModule module(dir_.Path());
    module.InitializeApplication();
    CqenSSHDCom* ssh = module.SSHServer();
    ASSERT_TRUE(module.SSHActive());
    EXPECT_FALSE(module.TelnetActive());
    // The bound port is kept to show that the live update leaves the listener alone.
    int port = ssh->Port();

    ServerSettings& s = module.Handler().Active();
    s.SSHTimeout = 30;
    s.SSHCiphers = 5;
    s.SSHPasswordAuth = 1;
    s.SSHListenPort = 1;  // needs a restart
    SetFieldText(s.SSHBanner, "");
    module.ApplySSHLiveSettings();
    EXPECT_EQ(ssh->IdleTimeout(), 30);
    EXPECT_EQ(ssh->CipherChoice(), 5);
    EXPECT_EQ(ssh->AuthenticationMode(), 2);
    EXPECT_EQ(ssh->Banner(), "");  // an emptied setting takes the banner away
    EXPECT_EQ(ssh->Port(), port);
    EXPECT_TRUE(module.SSHActive());

    module.StopSSHServer();
    EXPECT_FALSE(module.SSHActive());
    EXPECT_EQ(module.TrayTip(), "SSH not active.\r\nTelnet not active.");
    // 70000 is outside the valid range, so StartSSHServer returns 10022, logs the error line and
    // leaves SSH down.
    s.SSHListenPort = 70000;
    EXPECT_EQ(module.StartSSHServer(), 10022);
    EXPECT_FALSE(module.SSHActive());
    s.SSHListenPort = 0;
    EXPECT_EQ(module.StartSSHServer(), 0);
    EXPECT_TRUE(module.SSHActive());
    module.Shutdown();

    std::vector<std::string> log = Log();
    // Live changes log nothing. Only the starts, the failed start and the shutdown lines appear.
    std::vector<std::string> expected = {
        " SSH server started.",
        " Error in starting SSH server: Generic error for invalid format, entry, etc.",
        " SSH server started.",
        " Telnet server stopped.",
        " SSH server stopped.",
    };
    EXPECT_EQ(log, expected);
}

// The ECDSA path is a directory, the DSA path a FIFO and the RSA path a missing file, so no key
// loads. Opening the FIFO must not block the load.
TEST_F(ModuleTest, NoKeysNoServer) {
    ASSERT_EQ(mkfifo(dir_.File("fifo").c_str(), 0600), 0);
    WriteSettings([&](ServerSettings& s) {
        SetFieldText(s.ECDSAKeyPath, "/etc");
        SetFieldText(s.DSAKeyPath, dir_.File("fifo"));
    });
    CServiceModule module(dir_.Path());
    module.InitializeApplication();
    EXPECT_FALSE(module.SSHActive());
    module.Shutdown();
    std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], " Error in starting SSH server: Keys not loaded or generated.");
}

// KeyGen with no settings file writes all three key files into the program directory and records
// their paths. It replaces SetUp's EC key with a 384-bit one.
TEST_F(ModuleTest, KeyGenRecordsThePaths) {
    CServiceModule module(dir_.Path());
    EXPECT_EQ(module.KeyGen(), 0);
    CQuorvelSettings settings(dir_.Path());
    CQuorvelUsers users;
    ASSERT_EQ(settings.Load(users), 1);
    EXPECT_EQ(FieldText(settings.Active().DSAKeyPath), dir_.File("DSAKey.cfg"));
    EXPECT_EQ(FieldText(settings.Active().RSAKeyPath), dir_.File("RSAKey.cfg"));
    EXPECT_EQ(FieldText(settings.Active().ECDSAKeyPath), dir_.File("ECDSAKey.cfg"));
    CSSHKeyPair keys;
    ASSERT_EQ(keys.Load(dir_.File("ECDSAKey.cfg"), std::nullopt), 0);
    int16_t bits = 0;
    ASSERT_EQ(keys.GetBits(kKeyEC, bits), 0);
    EXPECT_EQ(bits, 384);
}

}  // namespace
}  // namespace qv
