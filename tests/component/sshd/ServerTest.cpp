// A real server object on the real event loop, listening on 127.0.0.1 port 0,
// driven by raw sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "RawClient.h"
#include "TestKeys.h"
#include "crypto/CryptoTable.h"
#include "crypto/SSHKeyPair.h"
#include "net/EventLoop.h"
#include "sshd/CSSHUser.h"
#include "sshd/CqenSSHDCom.h"
#include "sshd/ErrorText.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

// The server's identification line as sent on connect. Tests wait for this many bytes to know the
// server has spoken.
const std::string kServerLine = "SSH-2.0-Qenworth 2.4.3\r\n";

// Counts the entries of /proc/self/fd, which include "." and ".." and the directory stream's own
// descriptor. Only the difference between two counts means anything.
int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = new CqenSSHDCom;
        test::LoadTestHostKey(*server_);
        // Every attempt is counted, including refused ones. Setting allow to 0 refuses the
        // connection.
        events_.OnConnecting = [this](CqenSSHDCom&, CSSHUser& u, int& allow) {
            ++connecting_;
            lastAddress_ = u.RemoteAddress();
            if (refuse_) allow = 0;
        };
        events_.OnDisconnected = [this](CqenSSHDCom&, CSSHUser&) { ++disconnected_; };
        // The handler receives the new state then the old one, but stores the pair as (old, new).
        events_.OnStateChanged = [this](CqenSSHDCom&, CSSHUser&, int n, int o) {
            states_.push_back({o, n});
        };
        server_->SetEvents(&events_);
        server_->SetListenAddress("127.0.0.1");
        ASSERT_EQ(server_->Start("0"), 0);
        ASSERT_NE(server_->Port(), 0);
    }
    // Events are detached before Release, as in the other fixtures.
    void TearDown() override {
        server_->SetEvents(nullptr);
        server_->Release();
    }

    size_t Live() const { return server_->Connections()->Size(); }
    // Returns null when no connection is live.
    CSSHUser* First() const { return Live() ? server_->Connections()->At(0) : nullptr; }
    // Runs the loop for up to 5 s until exactly n connections are live, and returns false on
    // time-out.
    bool WaitLive(size_t n) {
        return loop_.RunUntil([&] { return Live() == n; }, 5s);
    }

    EventLoop loop_;
    CqenSSHDCom* server_ = nullptr;
    SSHDEvents events_;
    int connecting_ = 0, disconnected_ = 0;
    bool refuse_ = false;
    std::string lastAddress_;
    std::vector<std::pair<int, int>> states_;
};

// The server's line arrives before the client says anything, and the connection stays in the
// Connecting state.
TEST_F(ServerTest, SendsItsIdentificationLineFirst) {
    RawClient c(loop_, server_->Port());
    ASSERT_TRUE(c.WaitFor(kServerLine.size()));
    EXPECT_EQ(c.Received(), kServerLine);
    EXPECT_EQ(connecting_, 1);
    EXPECT_EQ(lastAddress_, "127.0.0.1");
    ASSERT_TRUE(WaitLive(1));
    EXPECT_EQ(First()->ServerIdentification(), kServerLine);
    EXPECT_EQ(First()->State(), kStateConnecting);
}

TEST_F(ServerTest, IdentificationExchange) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent one after the other
        bool staysOpen;
        std::string reply;  // expected after the server's line
        std::string clientId;
        int state;
    };
    // The "packet bytes" case needs an explicit length of 15, the 11-byte line plus four bytes,
    // because of the embedded NULs. Those bytes start a packet and move the state to Negotiating.
    // Refused versions get the server line plus an error text before the close. A banner or
    // garbage gets nothing after the server's line.
    const Case cases[] = {
        {"version 2.0", {"SSH-2.0-Client_1\r\n"}, true, "", "SSH-2.0-Client_1", kStateConnecting},
        {"version 1.99 counts as 2",
         {"SSH-1.99-Old\r\n"},
         true,
         "",
         "SSH-1.99-Old",
         kStateConnecting},
        {"bare LF line end", {"SSH-2.0-x\n"}, true, "", "SSH-2.0-x", kStateConnecting},
        {"one byte at a time",
         {"S", "S", "H", "-", "2", ".", "0", "-", "y", "\r", "\n"},
         true,
         "",
         "SSH-2.0-y",
         kStateConnecting},
        {"packet bytes in the same segment",
         {std::string("SSH-2.0-z\r\n\0\0\0\x0c", 15)},
         true,
         "",
         "SSH-2.0-z",
         kStateNegotiating},
        {"version 1.5 refused",
         {"SSH-1.5-Old\r\n"},
         false,
         "\n\nInvalid protocol version.\n",
         "",
         0},
        {"version 3.0 refused",
         {"SSH-3.0-New\r\n"},
         false,
         "\n\nInvalid protocol version.\n",
         "",
         0},
        {"banner line first", {"hello\r\nSSH-2.0-x\r\n"}, false, "", "", 0},
        {"garbage", {"GET / HTTP/1.0\r\n"}, false, "", "", 0},
    };
    // The server persists across cases, so disconnect counts are compared against the value taken
    // before each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int disconnectedBefore = disconnected_;
        RawClient client(loop_, server_->Port());
        ASSERT_TRUE(client.WaitFor(kServerLine.size()));
        ASSERT_TRUE(WaitLive(1));
        for (const auto& p : c.pieces) {
            ASSERT_TRUE(client.Send(p));
            // A 2 ms loop run after each piece gives the server a turn to read it before the next
            // one is sent.
            loop_.RunFor(2ms);
        }
        if (c.staysOpen) {
            ASSERT_TRUE(loop_.RunUntil([&] { return First() && First()->Identified(); }, 5s));
            EXPECT_EQ(First()->ClientIdentification(), c.clientId);
            EXPECT_EQ(First()->State(), c.state);
            // The connection must stay open for 50 ms after the line is accepted.
            EXPECT_TRUE(client.StaysOpen(50ms));
            client.Close();
            // Waits for the server to notice the client's close before counting the event.
            ASSERT_TRUE(WaitLive(0));
            EXPECT_EQ(disconnected_, disconnectedBefore + 1);
        } else {
            ASSERT_TRUE(client.WaitForEof());
            EXPECT_EQ(client.Received(), kServerLine + c.reply);
            ASSERT_TRUE(WaitLive(0));
            // The extra 20 ms lets any late event fire before the test checks that none came.
            loop_.RunFor(20ms);
            EXPECT_EQ(disconnected_, disconnectedBefore) << "no event for an immediate end";
        }
    }
}

// 16384 bytes without a line feed are held. One more byte closes the connection, and no disconnect
// event is raised.
TEST_F(ServerTest, IdentificationBufferLimit) {
    RawClient c(loop_, server_->Port());
    ASSERT_TRUE(c.WaitFor(kServerLine.size()));
    ASSERT_TRUE(c.Send(std::string(16384, 'a')));
    EXPECT_TRUE(c.StaysOpen(200ms)) << "16384 bytes without a line feed are waited on";
    ASSERT_EQ(Live(), 1u);
    ASSERT_TRUE(c.Send("a"));
    EXPECT_TRUE(c.WaitForEof());
    ASSERT_TRUE(WaitLive(0));
    EXPECT_EQ(disconnected_, 0);
}

// A refused connection gets no identification and no disconnect event. Only the single state
// change from 0 to 1 is reported.
TEST_F(ServerTest, RefusedConnectionClosesWithoutIdentificationOrEvents) {
    refuse_ = true;
    RawClient c(loop_, server_->Port());
    ASSERT_TRUE(c.WaitForEof());
    EXPECT_EQ(c.Received(), "");
    EXPECT_EQ(connecting_, 1);
    EXPECT_EQ(Live(), 0u);
    loop_.RunFor(20ms);
    EXPECT_EQ(disconnected_, 0);
    ASSERT_EQ(states_.size(), 1u);
    EXPECT_EQ(states_[0], std::make_pair(0, 1));
}

// With a 1 s timeout the close comes on the second tick, so at least 1.5 s after the line arrived.
TEST_F(ServerTest, IdleTimeoutClosesASilentConnection) {
    server_->SetIdleTimeout(1);
    RawClient c(loop_, server_->Port());
    ASSERT_TRUE(c.WaitFor(kServerLine.size()));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.WaitForEof(5s));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 1500ms) << "closed on the second tick, not the first";
    ASSERT_TRUE(loop_.RunUntil([&] { return disconnected_ == 1; }, 2s));
    // The last reported change moves the state from 1 back to 0.
    EXPECT_EQ(states_.back(), std::make_pair(1, 0));
}

// A timeout of 0 disables idle closing. 2.5 s covers more than two 1 s ticks.
TEST_F(ServerTest, IdleTimeoutZeroNeverCloses) {
    server_->SetIdleTimeout(0);
    RawClient c(loop_, server_->Port());
    ASSERT_TRUE(c.WaitFor(kServerLine.size()));
    EXPECT_TRUE(c.StaysOpen(2500ms));
}

// Stop closes both clients without events and replaces the connection collection. A later Start
// accepts again, and connection ids restart at 0.
TEST_F(ServerTest, StopDropsConnectionsSilentlyAndRestartWorks) {
    RawClient a(loop_, server_->Port()), b(loop_, server_->Port());
    ASSERT_TRUE(a.WaitFor(kServerLine.size()));
    ASSERT_TRUE(b.WaitFor(kServerLine.size()));
    ASSERT_TRUE(WaitLive(2));
    CSSHUsers* before = server_->Connections();
    before->AddRef();  // keeps the old collection alive to tell it from the new one
    EXPECT_EQ(server_->Stop(), 0);
    EXPECT_FALSE(server_->Listening());
    // Stop installs a new collection and empties the old one.
    EXPECT_NE(server_->Connections(), before);
    EXPECT_EQ(before->Size(), 0u);
    before->Release();
    EXPECT_EQ(Live(), 0u);
    EXPECT_TRUE(a.WaitForEof());
    EXPECT_TRUE(b.WaitForEof());
    loop_.RunFor(20ms);
    EXPECT_EQ(disconnected_, 0);

    ASSERT_EQ(server_->Start("0"), 0);
    RawClient c(loop_, server_->Port());
    ASSERT_TRUE(c.WaitFor(kServerLine.size()));
    // The count includes the two connections made before the stop.
    EXPECT_EQ(connecting_, 3);
    ASSERT_TRUE(WaitLive(1));
    EXPECT_EQ(First()->Id(), 0) << "ids start again after a stop";
    c.Close();
    ASSERT_TRUE(loop_.RunUntil([&] { return disconnected_ == 1; }, 5s));
}

// PauseListening keeps existing connections and the listening flag but refuses new connects. Start
// while paused resumes on the same port, and ids keep counting.
TEST_F(ServerTest, PauseKeepsConnectionsAndIds) {
    RawClient a(loop_, server_->Port());
    ASSERT_TRUE(a.WaitFor(kServerLine.size()));
    int port = server_->Port();
    EXPECT_EQ(server_->PauseListening(), 0);
    EXPECT_TRUE(server_->Listening());
    EXPECT_TRUE(a.StaysOpen(50ms));
    RawClient refused(loop_, port);
    // A connect to the paused port fails.
    EXPECT_FALSE(refused.Connected());
    ASSERT_EQ(server_->Start(std::to_string(port + 1)), 0) << "port argument ignored while paused";
    EXPECT_EQ(server_->Port(), port);
    RawClient b(loop_, port);
    ASSERT_TRUE(b.WaitFor(kServerLine.size()));
    ASSERT_TRUE(WaitLive(2));
    // The pause did not reset ids, so the second connection gets id 1.
    EXPECT_EQ(server_->Connections()->At(1)->Id(), 1);
}

TEST_F(ServerTest, TraceFileReceivesTheStepLines) {
    char path[] = "/tmp/qv-trace-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    server_->SetTraceFile(path);
    {
        RawClient c(loop_, server_->Port());
        ASSERT_TRUE(c.WaitFor(kServerLine.size()));
        ASSERT_TRUE(c.Send("SSH-2.0-Tracer\r\n"));
        ASSERT_TRUE(loop_.RunUntil([&] { return First() && First()->Identified(); }, 5s));
        // Read the server's KEXINIT too, so that closing is a clean end of stream.
        ASSERT_TRUE(c.WaitFor(kServerLine.size() + 100));
        loop_.RunFor(10ms);
        c.Pump();
    }
    ASSERT_TRUE(WaitLive(0));
    // An empty path detaches the trace file before it is read back.
    server_->SetTraceFile("");
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string trace = ss.str();
    unlink(path);
    // Each trace line ends with CR LF and must appear somewhere in the file.
    for (const char* line :
         {"----------- NEW SESSION STARTED ------------\r\n", "OnReceive::err = 0\r\n",
          "OnReceive::Before ExchangeIdentification\r\n",
          "ExchangeIdentification::Remote version is SSH-2.0-Tracer\r\n",
          "OnReceive::After ExchangeIdentification\r\n", "OnSend::err = 0\r\n",
          "OnClose::err = 0\r\n"}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\n" << trace;
    }
}

// Opens 500 clients, checks that each gets the server line, then closes them all and expects 500
// disconnect events and the descriptor count back where it started.
TEST_F(ServerTest, FiveHundredConcurrentConnections) {
    int fdsBefore = OpenDescriptors();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 500; ++i) {
        clients.push_back(std::make_unique<RawClient>(loop_, server_->Port()));
        ASSERT_TRUE(clients.back()->Connected()) << i;
        if (i % 10 == 9) loop_.RunFor(1ms);  // lets the server accept as clients arrive
    }
    ASSERT_TRUE(loop_.RunUntil(
        [&] {
            for (auto& c : clients) {
                c->Pump();
                if (c->Received().size() < kServerLine.size()) return false;
            }
            return true;
        },
        20s));
    for (auto& c : clients) EXPECT_EQ(c->Received(), kServerLine);
    EXPECT_EQ(Live(), 500u);
    clients.clear();
    // Waits for every connection to go and for all 500 disconnect events.
    ASSERT_TRUE(loop_.RunUntil([&] { return Live() == 0 && disconnected_ == 500; }, 20s));
    // The same count as before shows that no descriptor was left open.
    EXPECT_EQ(OpenDescriptors(), fdsBefore);
}

// Checks the defaults before any start, then which settings Start requires and which ones are
// locked while the server runs.
TEST(ServerObject, StartAndPropertyRules) {
    EventLoop loop;
    auto* s = new CqenSSHDCom;
    EXPECT_EQ(s->Port(), 22);
    EXPECT_EQ(s->IdleTimeout(), 120);
    EXPECT_EQ(s->Protocol(), kProtocolSSH2);
    EXPECT_EQ(s->ConsoleEngine(), 1);
    EXPECT_EQ(s->AuthenticationMode(), 1);
    EXPECT_EQ(s->MaxLoginAttempts(), 3);
    EXPECT_EQ(s->VersionText(), "Qenworth 2.4.3");
    EXPECT_EQ(CqenSSHDCom::Version(), "2.4.3.413");

    s->SetListenAddress("127.0.0.1");
    // Without a host key Start fails and nothing listens.
    EXPECT_EQ(s->Start("0"), kErrKeysNotLoaded) << "an SSH server needs a host key";
    EXPECT_FALSE(s->Listening());

    test::LoadTestHostKey(*s);
    s->SetListenAddress("not-an-address");
    // An unparsable listen address makes Start return 10022 without listening.
    EXPECT_EQ(s->Start("0"), 10022);
    EXPECT_FALSE(s->Listening());

    s->SetListenAddress("127.0.0.1");
    ASSERT_EQ(s->Start("0"), 0);
    int port = s->Port();
    // Protocol and console engine are locked while the server runs, and the refused change leaves
    // the protocol as it was.
    EXPECT_EQ(s->SetProtocol(kProtocolTelnet), kErrCannotChangeProtocol);
    EXPECT_EQ(s->SetConsoleEngine(0), kErrCannotChangeProtocol);
    EXPECT_EQ(s->Protocol(), kProtocolSSH2);
    // Start while listening only stores the new port; the socket stays.
    EXPECT_EQ(s->Start(std::to_string(port + 1)), 0);
    EXPECT_EQ(s->Port(), port + 1);

    // A second server on the bound port gets "address in use".
    auto* other = new CqenSSHDCom;
    test::LoadTestHostKey(*other);
    other->SetListenAddress("127.0.0.1");
    // A second server on the port already bound gets 10048, whose text the next line checks.
    EXPECT_EQ(other->Start(std::to_string(port)), 10048);
    EXPECT_EQ(ErrorText(10048), "The specified address is already in use.");
    other->Release();

    // The crypto binding cannot change under a running server.
    EXPECT_EQ(s->SetFipsLibrary("/nonexistent/libcrypto.so"), kErrFipsServerRunning);
    EXPECT_EQ(s->FipsLibrary(), "");

    EXPECT_EQ(s->Stop(), 0);
    // Once stopped, the protocol can be changed.
    EXPECT_EQ(s->SetProtocol(kProtocolTelnet), 0);
    // Stopped: a library that cannot be loaded gives 33016, the built-in
    // binding stays, and the host key survives the attempt.
    EXPECT_EQ(s->SetFipsLibrary("/nonexistent/libcrypto.so"), kErrFipsLoad);
    EXPECT_TRUE(s->Keys()->HasAnyKey());
    EXPECT_FALSE(FipsLibraryActive());
    s->Release();
}

// Connects over IPv6 loopback with a bare socket, waits for the server line, and checks that the
// remote address is reported as "::1".
TEST(ServerObject, ListensOnIPv6Loopback) {
    EventLoop loop;
    auto* s = new CqenSSHDCom;
    test::LoadTestHostKey(*s);
    s->SetIPv6(true);
    s->SetListenAddress("::1");
    ASSERT_EQ(s->Start("0"), 0);
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(s->Port()));
    a.sin6_addr = in6addr_loopback;
    // The nonblocking connect's result is ignored. The loop below keeps calling recv until the
    // whole line has arrived.
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string got;
    ASSERT_TRUE(loop.RunUntil(
        [&] {
            char buf[64];
            // While the socket is still connecting or has no data, recv returns -1 and the loop
            // simply tries again.
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
            return got.size() >= kServerLine.size();
        },
        5s));
    EXPECT_EQ(got, kServerLine);
    ASSERT_EQ(s->Connections()->Size(), 1u);
    EXPECT_EQ(s->Connections()->At(0)->RemoteAddress(), "::1");
    close(fd);
    s->Release();
}

}  // namespace
}  // namespace qv
