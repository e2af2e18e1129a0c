// The activity log's line formats, the host restriction check and the
// handler's policies, driven with real connection objects (no sockets).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "net/EventLoop.h"
#include "service/ActivityLog.h"
#include "service/CQuorvelHandler.h"
#include "service/HostRestrictions.h"
#include "sshd/CSSHUser.h"
#include "sshd/CSSHUsers.h"
#include "sshd/CqenSSHDCom.h"
#include "unit/service/TempDir.h"

namespace qv {
namespace {

using test::TempDir;

// A fixed stamp instead of the clock, so each expected line can be written out in full; its 19
// characters are exactly the width LastLine strips further down.
constexpr const char* kTime = "12-31-2026 23:59:58";

// Each builder is checked against its exact text. Note the edge cases: an unknown event code such
// as 5 leaves only the prefix up to the protocol name and its space, and a host refusal with an
// empty login keeps both spaces around the missing name.
TEST(ActivityLog, LineFormats) {
    const std::string peer = PeerText("10.1.2.3", "");
    struct Case {
        std::string line;
        const char* expected;
    } cases[] = {
        {TextLine(kTime, "SSH server started."), "12-31-2026 23:59:58 SSH server started."},
        {ConnectionEventLine(kTime, peer, kLogSSH, kEventLoggedOn, kMethodPassword, "bob"),
         "12-31-2026 23:59:58 IP 10.1.2.3 SSH bob successfully logged on using password."},
        {ConnectionEventLine(kTime, peer, kLogSSH, kEventLoggedOn, kMethodPublicKey, "bob"),
         "12-31-2026 23:59:58 IP 10.1.2.3 SSH bob successfully logged on using public key."},
        {ConnectionEventLine(kTime, peer, kLogTelnet, kEventLoggedOn, kMethodBoth, "bob"),
         "12-31-2026 23:59:58 IP 10.1.2.3 TELNET bob successfully logged on using password and "
         "public key."},
        {ConnectionEventLine(kTime, peer, kLogSSH, kEventAttempt, 0, ""),
         "12-31-2026 23:59:58 IP 10.1.2.3 SSH connection attempt."},
        {ConnectionEventLine(kTime, peer, kLogSSH, kEventBadPassword, 0, "bob"),
         "12-31-2026 23:59:58 IP 10.1.2.3 SSH bob submitted a bad password."},
        {ConnectionEventLine(kTime, peer, kLogSSH, kEventBadKey, 0, "bob"),
         "12-31-2026 23:59:58 IP 10.1.2.3 SSH bob submitted a bad key."},
        {ConnectionEventLine(kTime, peer, kLogTelnet, kEventHostRefused, 0, ""),
         "12-31-2026 23:59:58 IP 10.1.2.3 TELNET  can't connect. IP isn't allowed due to host "
         "restrictions."},
        {ConnectionEventLine(kTime, peer, kLogSSH, kEventDisconnected, 0, "bob"),
         "12-31-2026 23:59:58 IP 10.1.2.3 SSH bob disconnected."},
        {ConnectionEventLine(kTime, peer, kLogSSH, kEventUserUnknown, 0, "eve"),
         "12-31-2026 23:59:58 IP 10.1.2.3 SSH eve: user unknown."},
        {ConnectionEventLine(kTime, peer, kLogSSH, 5, 0, "bob"),
         "12-31-2026 23:59:58 IP 10.1.2.3 SSH "},
        {ServiceEventLine(kTime, kLogServiceShell, false, "bob"),
         "12-31-2026 23:59:58 Shell service granted to user bob."},
        {ServiceEventLine(kTime, kLogServiceSFTP, true, "bob"),
         "12-31-2026 23:59:58 SFTP service denied to user bob."},
        {ServiceEventLine(kTime, kLogServiceTunneling, false, "bob"),
         "12-31-2026 23:59:58 Tunneling service granted to user bob."},
        {ConnectionMessageLine(kTime, PeerText("10.1.2.3", "host.example"), "",
                               "too many SSH connections."),
         "12-31-2026 23:59:58 HOST host.example  too many SSH connections."},
    };
    // EXPECT_EQ compares the std::string with the C string by content.
    for (const Case& c : cases) EXPECT_EQ(c.line, c.expected);
}

// Each part has its own cap. A host of 300 characters is cut to 256, a login of 400 to 257, a
// message of 2000 to 1024, and free text of 20000 to 13000.
TEST(ActivityLog, PartsAreCutToTheirLimits) {
    std::string login(400, 'l'), host(300, 'h'), text(2000, 't'), big(20000, 'b');
    // An empty address with a host name still gives the HOST form, so the 256-character cut
    // applies to the name.
    EXPECT_EQ(ConnectionEventLine(kTime, PeerText("", host), kLogSSH, kEventDisconnected, 0, login),
              std::string(kTime) + " HOST " + std::string(256, 'h') + " SSH " +
                  std::string(257, 'l') + " disconnected.");
    // The peer text is passed in already formatted, which shows that the builder adds no space of
    // its own before it.
    EXPECT_EQ(
        ConnectionMessageLine(kTime, " IP 1.2.3.4", login, text),
        std::string(kTime) + " IP 1.2.3.4 " + std::string(257, 'l') + " " + std::string(1024, 't'));
    // Only the length is checked: the stamp, one separating space and the 13000 kept characters.
    EXPECT_EQ(TextLine(kTime, big).size(), std::string(kTime).size() + 1 + 13000);
}

// std::tm counts months from 0 and years from 1900, so tm_mon 0 must print as "01". Every field is
// zero-padded to two digits, with the year in four.
TEST(ActivityLog, TimeFormat) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 9;
    EXPECT_EQ(FormatLogTime(t), "01-05-2026 03:04:09");
    // The current time can't be predicted, so only the shape of the stamp is checked.
    EXPECT_TRUE(
        std::regex_match(FormatLogTime(), std::regex(R"(\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2})")));
}

// Input that is not an IPv4 address (IPv6 loopback, free text or empty) must give an empty name
// rather than an error.
TEST(ActivityLog, ReverseLookupNeedsAnIPv4Address) {
    EXPECT_EQ(ReverseLookupIPv4("::1"), "");
    EXPECT_EQ(ReverseLookupIPv4("not an address"), "");
    EXPECT_EQ(ReverseLookupIPv4(""), "");
}

// Each call appends exactly one line ending in "\n".
TEST(ActivityLog, AppendWritesOneLinePerCall) {
    TempDir dir;
    ASSERT_TRUE(AppendLogLine(dir.File("log"), "first"));
    // A client's login must not be able to start a line of its own.
    ASSERT_TRUE(AppendLogLine(dir.File("log"), "bob\r\n01-01-2026 00:00:00 forged\x7f"));
    // CR, LF and the DEL byte each become '?', so the forged stamp stays inside the first line.
    EXPECT_EQ(dir.Read("log"), "first\nbob??01-01-2026 00:00:00 forged?\n");
    // A path whose directory does not exist makes the append report false.
    EXPECT_FALSE(AppendLogLine(dir.File("missing/log"), "lost"));
    // A FIFO with no reader: the test expects false here, not a wait for a reader.
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    // Any wait in this call would stall the test, since nothing opens the FIFO for reading.
    EXPECT_FALSE(AppendLogLine(dir.File("fifo"), "nobody reads this"));
}

// Semantics pinned by the table: '*' matches any run including an empty one, '?' matches exactly
// one character, and the match must cover the whole text. Case matters, and an empty pattern
// matches only empty text. For example "a*b*c" against "aXbYcZ" fails because the trailing Z is
// left over.
TEST(HostRestrictions, Wildcards) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*", "anything", true},
        {"*", "", true},
        {"129.*", "129.1.2.3", true},
        {"129.*", "130.1.2.3", false},
        {"129.*", "129.", true},
        {"129.*", "1129.1.2.3", false},
        {"127.0.0.?", "127.0.0.1", true},
        {"127.0.0.?", "127.0.0.10", false},
        {"?", "", false},
        {"1**2", "12", true},
        {"*.1", "10.0.0.1", true},
        {"*.1", "10.0.0.11", false},
        {"*1*1", "10.0.0.11", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYcZ", false},
        {"ABC", "abc", false},
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.12", false},
        {"", "x", false},
        {"", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// A list holds one pattern per line, split on CRLF or LF, with blank lines passed over. An empty
// list denies everything as an allow-list and admits everything as a deny-list, so the flag
// decides what "no match" means.
TEST(HostRestrictions, Lists) {
    struct Case {
        const char* list;
        bool allowList;
        const char* address;
        bool allowed;
    } cases[] = {
        {"129.*", true, "129.1.2.3", true},
        {"129.*", true, "130.1.2.3", false},
        {"129.*", false, "129.1.2.3", false},
        {"129.*", false, "130.1.2.3", true},
        {"", true, "127.0.0.1", false},
        {"", false, "127.0.0.1", true},
        {"10.*\r\n\r\n127.0.0.1", true, "127.0.0.1", true},  // the last line counts
        {"10.*\r\n127.0.0.1\r\n", false, "127.0.0.1", false},
        {"10.*\n127.0.0.1\n", false, "127.0.0.1", false},
        {"127.0.0.1 ", true, "127.0.0.1", false},  // no trimming
        {"*", true, "", false},                    // an empty address never matches
        {"*", false, "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsAddressAllowed(c.list, c.allowList, c.address), c.allowed)
            << c.list << " / " << c.allowList << " / " << c.address;
}

// The handler with real connection objects on an event loop that never runs.
class HandlerTest : public ::testing::Test {
  protected:
    // Logging is switched on and pointed into the temporary directory before any connection
    // exists. Then three accounts are made: one with a password, one limited to public keys, and
    // one with no password set and no shell.
    void SetUp() override {
        handler_.LoadSettings();
        ServerSettings& s = handler_.Active();
        s.LogEvents = 1;
        SetFieldText(s.LogFilePath, dir_.File("quorvel.log"));
        // Owned through Release in TearDown, not delete.
        server_ = new CqenSSHDCom;
        Add("alice", kAuthPassword, "alice-pw", true, false, false);
        Add("keyonly", kAuthPublicKey, "", true, true, true);
        Add("nodigest", kAuthPassword, "", false, false, false);
        // A file named after a login in the handler's directory holds that login's keys, one per
        // line. AuthenticationSteps shows that alice's second line, KEY1, is accepted as well.
        dir_.Write("alice", "ecdsa-sha2-nistp256 KEY0 first\necdsa-sha2-nistp256 KEY1 second\n");
        dir_.Write("keyonly", "ssh-rsa KEY2\n");
    }
    void TearDown() override {
        // Every connection that Connect made is handed back here. The limit test releases its own
        // connections itself.
        for (CSSHUser* c : connections_) c->Release();
        server_->Release();
    }

    // The password is set only when it is non-empty, so "nodigest" ends up with none at all.
    void Add(const char* login, int32_t kind, const char* password, bool shell, bool sftp,
             bool tunnel) {
        CQuorvelUser& u = handler_.Users().Append();
        u.SetLogin(login);
        u.SetKind(kind);
        if (*password) u.SetPassword(password);
        u.SetShell(shell);
        u.SetSFTP(sftp);
        u.SetTunnel(tunnel);
    }

    CSSHUser& Connect(int protocol = kLogSSH) {
        auto* c = new CSSHUser;
        c->SetRemoteAddress("127.0.0.1");
        connections_.push_back(c);
        // Starting at -1 proves that the handler wrote a verdict; a refused connection fails the
        // EXPECT below.
        int allow = -1;
        if (protocol == kLogSSH)
            handler_.OnSSHConnecting(*server_, *c, allow);
        else
            handler_.OnTelnetConnecting(*server_, *c, allow);
        EXPECT_EQ(allow, 1);
        return *c;
    }

    // The last log line without its time stamp.
    std::string LastLine() {
        std::istringstream in(dir_.Read("quorvel.log"));
        std::string line, last;
        while (std::getline(in, line)) last = line;
        // Lines of 19 characters or fewer, such as the empty string of an empty log, come back
        // whole.
        return last.size() > 19 ? last.substr(19) : last;
    }

    // -1 when the tag holds no int32_t, so a missing tag can't pass for 0.
    static int32_t Tag(const CSSHUser& c) {
        const auto* v = std::get_if<int32_t>(&c.Tag());
        return v ? *v : -1;
    }

    // Members are built in declaration order, so dir_ must come before handler_, which is built
    // from dir_.Path(). In reverse order at destruction, handler_ is gone before dir_ deletes the
    // files.
    TempDir dir_;
    EventLoop loop_;
    CQuorvelHandler handler_{dir_.Path()};
    CqenSSHDCom* server_ = nullptr;
    std::vector<CSSHUser*> connections_;
};

// From the cases, the tag works as bits: 1 after a good key, 2 after a good password. For a login
// needing both (settings 2 and 2), the password step leaves allow 0 and tag 2, and the key step
// then sets 3 and allows. A setting of 1 turns that method off instead. "ALICE" is accepted while
// the log keeps the typed case.
TEST_F(HandlerTest, AuthenticationSteps) {
    struct Step {
        bool key;  // else password
        const char* login;
        const char* credential;
        int allow;
        int32_t tag;
        const char* line;  // log line after the time stamp
    };
    struct Case {
        int32_t passwordAuth, publickeyAuth;
        std::vector<Step> steps;
    } cases[] = {
        {0,
         0,
         {{false, "ALICE", "alice-pw", 1, 2,
           " IP 127.0.0.1 SSH ALICE successfully logged on using password."}}},
        {0,
         0,
         {{false, "alice", "wrong", 0, 0, " IP 127.0.0.1 SSH alice submitted a bad password."}}},
        {0,
         0,
         {{true, "alice", "ecdsa-sha2-nistp256 KEY9", 0, 0,
           " IP 127.0.0.1 SSH alice submitted a bad key."},
          {true, "alice", "ecdsa-sha2-nistp256 KEY1", 1, 1,
           " IP 127.0.0.1 SSH alice successfully logged on using public key."}}},
        {1,
         0,
         {{false, "alice", "alice-pw", 0, 0,
           " IP 127.0.0.1 alice password authentication is disabled."}}},
        {0,
         1,
         {{true, "alice", "ecdsa-sha2-nistp256 KEY0", 0, 0,
           " IP 127.0.0.1 alice public key authentication is denied."}}},
        {2,
         2,
         {{false, "alice", "alice-pw", 0, 2,
           " IP 127.0.0.1 alice public key authentication required."},
          {false, "alice", "alice-pw", 0, 2,
           " IP 127.0.0.1 alice public key authentication required."},
          {true, "alice", "ecdsa-sha2-nistp256 KEY0", 1, 3,
           " IP 127.0.0.1 SSH alice successfully logged on using password and public key."}}},
        // A second listed key adds nothing: it is no password.
        {2,
         2,
         {{true, "alice", "ecdsa-sha2-nistp256 KEY0", 0, 1,
           " IP 127.0.0.1 alice password authentication required."},
          {true, "alice", "ecdsa-sha2-nistp256 KEY1", 0, 1,
           " IP 127.0.0.1 alice password authentication required."},
          {false, "alice", "alice-pw", 1, 3,
           " IP 127.0.0.1 SSH alice successfully logged on using password and public key."}}},
        {0,
         0,
         {{false, "keyonly", "x", 0, 0, " IP 127.0.0.1 keyonly public key authentication only."},
          {true, "keyonly", "ssh-rsa KEY2", 1, 1,
           " IP 127.0.0.1 SSH keyonly successfully logged on using public key."}}},
        {0,
         0,
         {{false, "nodigest", "", 0, 0, " IP 127.0.0.1 SSH nodigest submitted a bad password."}}},
        {0,
         0,
         {{false, "mallory", "x", 0, 0, " IP 127.0.0.1 SSH mallory: user unknown."},
          {true, "mallory", "ssh-rsa KEY2", 0, 0, " IP 127.0.0.1 SSH mallory: user unknown."}}},
    };
    // The policy is set before Connect, and each case gets its own connection so tags don't carry
    // over.
    for (const Case& c : cases) {
        handler_.Active().SSHPasswordAuth = c.passwordAuth;
        handler_.Active().SSHPublickeyAuth = c.publickeyAuth;
        CSSHUser& conn = Connect();
        // A new SSH connection starts at tag 0 with the single "Password: " keyboard prompt.
        EXPECT_EQ(Tag(conn), 0);
        EXPECT_EQ(conn.KeyboardPrompts(), "Password: \r\n");
        for (const Step& s : c.steps) {
            conn.SetLogin(s.login);
            int allow = -1;
            if (s.key)
                handler_.OnSSHLoginPubkey(conn, s.login, s.credential, allow);
            else
                handler_.OnSSHLoginPassword(conn, s.login, s.credential, allow);
            // A failed step leaves the tag as it was, as the bad-key-then-good-key case shows (0,
            // then 1).
            EXPECT_EQ(allow, s.allow) << s.login << " " << s.credential;
            EXPECT_EQ(Tag(conn), s.tag) << s.login << " " << s.credential;
            EXPECT_EQ(LastLine(), s.line);
        }
    }
}

// The %...% part is expected to expand to nothing, leaving "/srv/sftp/x" as the home directory.
TEST_F(HandlerTest, SuccessfulLoginSetsTheHomeDirectory) {
    SetFieldText(handler_.Active().SFTPHomePath, "/srv/sftp/%QV_TEST_NOT_SET%x");
    CSSHUser& conn = Connect();
    int allow = 0;
    handler_.OnSSHLoginPassword(conn, "alice", "alice-pw", allow);
    EXPECT_EQ(allow, 1);
    EXPECT_EQ(conn.HomeDirectory(), "/srv/sftp/x");
    // A password login against the handler's own user list is no NT logon.
    EXPECT_FALSE(conn.NTLogon());
}

TEST_F(HandlerTest, ConnectionLimits) {
    // SSH: with a limit of 2 the third connection is refused. Telnet keeps
    // its one-too-many: a limit of 2 admits a third and refuses the fourth.
    struct Case {
        int protocol;
        int32_t limit;
        int existing;
        int allow;
        const char* line;
    } cases[] = {
        {kLogSSH, 2, 1, 1, " IP 127.0.0.1 SSH connection attempt."},
        {kLogSSH, 2, 2, 0, " IP 127.0.0.1  too many SSH connections."},
        {kLogSSH, 0, 5, 1, " IP 127.0.0.1 SSH connection attempt."},
        {kLogTelnet, 2, 2, 1, " IP 127.0.0.1 TELNET connection attempt."},
        {kLogTelnet, 2, 3, 0, " IP 127.0.0.1  too many Telnet connections."},
    };
    for (const Case& c : cases) {
        handler_.Active().SSHMaxConnections = c.limit;
        handler_.Active().TelnetMaxConnections = c.limit;
        // The fillers join the server's list so the handler counts them. The Stop at the end of
        // each case is relied on to empty that list, since each case counts from its own number.
        for (int i = 0; i < c.existing; ++i) {
            auto* other = new CSSHUser;
            other->SetServer(server_);
            server_->Connections()->Add(other);
        }
        // Not added to connections_, because it is released directly at the end of the case.
        auto* conn = new CSSHUser;
        conn->SetRemoteAddress("127.0.0.1");
        int allow = -1;
        if (c.protocol == kLogSSH)
            handler_.OnSSHConnecting(*server_, *conn, allow);
        else
            handler_.OnTelnetConnecting(*server_, *conn, allow);
        EXPECT_EQ(allow, c.allow) << c.existing;
        EXPECT_EQ(LastLine(), c.line);
        // Only an admitted SSH connection gets its progress tag.
        EXPECT_EQ(conn->Tag().index(), c.protocol == kLogSSH && c.allow ? 1u : 0u);
        conn->Release();
        server_->Stop();
    }
}

// A right can be refused in two ways. Usually allow drops to 0, but "nodigest" without shell keeps
// allow 1 and has its type rewritten to kServiceNone. Exec is logged as Shell, subsystem and scp
// as SFTP, and a refused tunnel request writes no line.
TEST_F(HandlerTest, ServiceRights) {
    struct Case {
        const char* login;
        int type;
        int allow;
        int typeAfter;
        const char* line;
    } cases[] = {
        {"alice", kServiceShell, 1, kServiceShell, " Shell service granted to user alice."},
        {"alice", kServiceExec, 1, kServiceExec, " Shell service granted to user alice."},
        {"alice", kServiceSubsystem, 0, kServiceSubsystem, " SFTP service denied to user alice."},
        {"alice", kServiceScp, 0, kServiceScp, " SFTP service denied to user alice."},
        {"nodigest", kServiceShell, 1, kServiceNone, " Shell service denied to user nodigest."},
        {"keyonly", kServiceSubsystem, 1, kServiceSubsystem,
         " SFTP service granted to user keyonly."},
        {"keyonly", kServiceTunnel, 0, kServiceTunnel, nullptr},
        {"nobody", kServiceShell, 0, kServiceShell, " IP 127.0.0.1 SSH nobody: user unknown."},
    };
    for (const Case& c : cases) {
        CSSHUser& conn = Connect();
        conn.SetLogin(c.login);
        std::string before = LastLine();
        // Allow starts at 1 so a refusal shows up as a change.
        int type = c.type, allow = 1;
        handler_.OnSSHServiceRequest(conn, type, allow);
        EXPECT_EQ(allow, c.allow) << c.login << " " << c.type;
        EXPECT_EQ(type, c.typeAfter) << c.login << " " << c.type;
        EXPECT_EQ(LastLine(), c.line ? c.line : before);
    }
}

TEST_F(HandlerTest, ForwardingPolicies) {
    struct Case {
        bool remote;
        int32_t enabled, localOnly;
        const char* login;
        const char* target;
        int allow;
        const char* line;
    } cases[] = {
        {true, 0, 0, "keyonly", "127.0.0.1", 0,
         " IP 127.0.0.1 keyonly remote port forwarding is disabled."},
        {true, 1, 1, "keyonly", "localhost", 0,
         " IP 127.0.0.1 keyonly remote port forwarding is limited to localhost."},
        {true, 1, 1, "keyonly", "127.0.0.10", 0,
         " IP 127.0.0.1 keyonly remote port forwarding is limited to localhost."},
        {true, 1, 1, "keyonly", "127.0.0.1", 1, " Tunneling service granted to user keyonly."},
        {true, 1, 0, "alice", "0.0.0.0", 0, " Tunneling service denied to user alice."},
        {false, 0, 0, "keyonly", "127.0.0.1", 0,
         " IP 127.0.0.1 keyonly local port forwarding is disabled."},
        {false, 1, 1, "keyonly", "example.org", 0,
         " IP 127.0.0.1 keyonly local port forwarding is limited to localhost."},
        {false, 1, 0, "keyonly", "example.org", 1, " Tunneling service granted to user keyonly."},
        {false, 1, 0, "nobody", "example.org", 0, " IP 127.0.0.1 SSH nobody: user unknown."},
    };
    for (const Case& c : cases) {
        ServerSettings& s = handler_.Active();
        // Both directions get the same setting, so one table covers either direction.
        s.SSHRemoteTunnel = s.SSHLocalTunnel = c.enabled;
        s.SSHRemoteTunnelOnly = s.SSHLocalTunnelOnly = c.localOnly;
        CSSHUser& conn = Connect();
        conn.SetLogin(c.login);
        int allow = -1;
        if (c.remote)
            handler_.OnPortBindRequest(conn, c.target, allow);
        else
            handler_.OnPortForwardRequest(conn, c.target, allow);
        EXPECT_EQ(allow, c.allow) << c.login << " " << c.target;
        EXPECT_EQ(LastLine(), c.line);
    }
}

// Each SFTP event writes "login verb remote (local)" after the peer and leaves allow at 1.
TEST_F(HandlerTest, FileOperationsAreLoggedAndNeverRefused) {
    CSSHUser& conn = Connect();
    conn.SetLogin("alice");
    const SSHDEvents& e = handler_.SSHEvents();
    struct Case {
        const SSHDEvents::SftpEvent* event;
        const char* verb;
    } cases[] = {
        {&e.OnSftpListDir, "is listing "},      {&e.OnSftpDownloadFile, "is downloading "},
        {&e.OnSftpUploadFile, "is uploading "}, {&e.OnSftpRemoveDir, "is removing "},
        {&e.OnSftpDeleteFile, "is deleting "},  {&e.OnSftpMakeDir, "is making "},
    };
    for (const Case& c : cases) {
        // The space in the path shows that neither name is quoted in the line.
        std::string local = "/home/alice/a b";
        int allow = 1;
        (*c.event)(*server_, conn, "a b", local, allow);
        EXPECT_EQ(allow, 1);
        EXPECT_EQ(LastLine(),
                  std::string(" IP 127.0.0.1 alice ") + c.verb + "a b (/home/alice/a b)");
    }
    std::string oldLocal = "/home/alice/x", newRemote = "y";
    int allow = 1;
    // The rename line names the old remote and local paths and only the new remote name.
    e.OnSftpRename(*server_, conn, "x", oldLocal, newRemote, allow);
    EXPECT_EQ(allow, 1);
    EXPECT_EQ(LastLine(), " IP 127.0.0.1 alice is renaming x (/home/alice/x) to y");
}

// "ntuser" has a domain, no kind and no password set. It is admitted with any password, marked as
// an NT logon, given the domain, and writes nothing to the log.
TEST_F(HandlerTest, TelnetLogins) {
    handler_.Users().Append().SetLogin("ntuser");
    handler_.Users().Find("ntuser")->SetShell(true);
    handler_.Users().Find("ntuser")->SetDomain("WORKGROUP");
    struct Case {
        const char* login;
        const char* password;
        int allow;
        bool ntLogon;
        const char* line;  // nullptr: nothing logged
    } cases[] = {
        {"", "", 0, false, " IP 127.0.0.1 TELNET : user unknown."},
        {"alice", "alice-pw", 1, false,
         " IP 127.0.0.1 TELNET alice successfully logged on using password."},
        {"alice", "bad", 0, false, " IP 127.0.0.1 TELNET alice submitted a bad password."},
        {"nodigest", "", 0, false, " IP 127.0.0.1 nodigest  doesn't have shell access."},
        {"keyonly", "x", 0, false,
         " IP 127.0.0.1 keyonly public key authentication only (not supported by Telnet)."},
        {"ntuser", "whatever", 1, true, nullptr},
    };
    for (const Case& c : cases) {
        CSSHUser& conn = Connect(kLogTelnet);
        conn.SetLogin(c.login);
        // Taken before the call, so the nullptr cases can check that no new line was added.
        std::string before = LastLine();
        int allow = -1;
        handler_.OnTelnetLoginPassword(conn, c.login, c.password, allow);
        EXPECT_EQ(allow, c.allow) << c.login;
        EXPECT_EQ(conn.NTLogon(), c.ntLogon) << c.login;
        EXPECT_EQ(LastLine(), c.line ? c.line : before) << c.login;
        if (c.ntLogon) {
            EXPECT_EQ(conn.Domain(), "WORKGROUP");
        }
    }
}

// With LogEvents at 0, neither a successful login nor direct LogText may put anything into the
// log.
TEST_F(HandlerTest, NothingIsWrittenWithLoggingOff) {
    handler_.Active().LogEvents = 0;
    CSSHUser& conn = Connect();
    int allow = 0;
    handler_.OnSSHLoginPassword(conn, "alice", "alice-pw", allow);
    handler_.LogText("text");
    EXPECT_EQ(allow, 1);
    EXPECT_EQ(dir_.Read("quorvel.log"), "");
}

}  // namespace
}  // namespace qv
