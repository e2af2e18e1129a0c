// The real qenCmdTerm against a console link served by the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmdterm/ConsoleHost.h"

// The test's own environment is copied into the helper's, minus any link secret.
extern char** environ;

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// This is the longest time any single wait in these tests may take.
constexpr auto kDeadline = 10s;
const char kSecretHex[] = "00112233445566778899aabbccddeeff";
// These are the 16 bytes the helper must send first. The explicit length keeps the leading NUL
// byte, which a plain C string would end at.
const std::string kSecret("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);

// Clamps to 0 once the deadline has passed, because a negative timeout makes poll wait without
// limit.
int MillisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// What the server receives, decoded with every length checked.
struct LinkMessage {
    enum class Kind { Rows, Error, Cursor, Unknown } kind;
    std::vector<std::pair<uint32_t, std::string>> rows;  // row number, 80 characters
    std::string text;
    uint32_t column = 0, row = 0;
};

// Reads four bytes at at as a big-endian number. Casting through uint8_t stops bytes of 0x80 and
// above from sign-extending. For example, bytes 00 00 04 02 give 1026.
uint32_t Int(const std::string& s, size_t at) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Plays the server side of the console link. It listens on loopback at a system-chosen port,
// accepts one link, and decodes what arrives into LinkMessage values. buffer_ is shared by Fill,
// Take and Next, and once closed_ is set it stays set.
class LinkServer {
  public:
    LinkServer() {
        // SOCK_CLOEXEC keeps the spawned helper from inheriting the listener.
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The address is zero-initialised, so the port is 0 and the system picks one. getsockname
        // then reads the chosen port back.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(listener_, 1), 0);
        socklen_t len = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LinkServer() {
        CloseLink();
        close(listener_);
    }
    uint16_t Port() const { return port_; }

    // With a timeout of 0, poll only checks whether a connection is already pending and does not
    // wait.
    bool ConnectionWaiting() {
        pollfd p{listener_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    bool Accept() {
        pollfd p{listener_, POLLIN, 0};
        // Waits at most kDeadline for the helper to connect.
        if (poll(&p, 1, MillisecondsLeft(Clock::now() + kDeadline)) != 1) return false;
        link_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        return link_ >= 0;
    }
    void CloseLink() {
        if (link_ >= 0) close(link_);
        link_ = -1;
    }
    void Send(const std::string& bytes) {
        // MSG_NOSIGNAL makes a send on a dropped link fail instead of raising SIGPIPE.
        ASSERT_EQ(send(link_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `n` bytes are buffered, the link closes or the deadline.
    bool Fill(size_t n, Clock::time_point deadline) {
        while (buffer_.size() < n && !closed_) {
            pollfd p{link_, POLLIN, 0};
            if (poll(&p, 1, MillisecondsLeft(deadline)) != 1) return false;
            char chunk[4096];
            // recv returning 0 or an error marks the link closed. Bytes already buffered can still
            // be taken.
            ssize_t got = recv(link_, chunk, sizeof chunk, 0);
            if (got <= 0)
                closed_ = true;
            else
                buffer_.append(chunk, static_cast<size_t>(got));
        }
        return buffer_.size() >= n;
    }
    std::string Take(size_t n) {
        std::string s = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return s;
    }
    // Decodes one message from the front of the buffer. It returns nullopt when the deadline
    // passes, when the link closes before the message is complete, or when a declared length is
    // above 1000000.
    std::optional<LinkMessage> Next(Clock::time_point deadline) {
        if (!Fill(4, deadline)) return std::nullopt;
        LinkMessage m{};
        uint32_t type = Int(buffer_, 0);
        // A type-1026 message is 12 bytes: the type, the column and the row.
        if (type == 1026) {
            if (!Fill(12, deadline)) return std::nullopt;
            m.kind = LinkMessage::Kind::Cursor;
            m.column = Int(buffer_, 4);
            m.row = Int(buffer_, 8);
            Take(12);
            return m;
        }
        // Any other type besides 74 is reported as Unknown, and only its 4 type bytes are
        // consumed.
        if (type != 74) {
            m.kind = LinkMessage::Kind::Unknown;
            Take(4);
            return m;
        }
        if (!Fill(12, deadline)) return std::nullopt;
        // A type-74 message has a 12-byte header of type, sub-type and body length, and the body
        // follows.
        uint32_t sub = Int(buffer_, 4), length = Int(buffer_, 8);
        if (length > 1000000 || !Fill(12 + size_t{length}, deadline)) return std::nullopt;
        std::string body = Take(12 + size_t{length}).substr(12);
        // Sub-type 0 carries error text.
        if (sub == 0) {
            m.kind = LinkMessage::Kind::Error;
            m.text = body;
            return m;
        }
        m.kind = LinkMessage::Kind::Rows;
        // Each row record is 328 bytes: 8 header bytes plus 80 cells of 4 bytes. Only the first
        // byte of each cell is kept as the character.
        EXPECT_EQ(body.size() % 328, 0u);
        for (size_t at = 0; at + 328 <= body.size(); at += 328) {
            std::string characters;
            for (size_t c = 0; c < 80; ++c) characters += body[at + 8 + c * 4];
            // The first header number is checked to be at most 79. The second number is stored as
            // the row number.
            EXPECT_LE(Int(body, at), 79u);
            m.rows.emplace_back(Int(body, at + 4), characters);
        }
        return m;
    }
    // Waits for a row message with a row that holds `text`; all
    // messages up to it are kept in `seen`.
    bool WaitForRow(const std::string& text, std::vector<LinkMessage>* seen = nullptr) {
        const auto deadline = Clock::now() + kDeadline;
        while (auto m = Next(deadline)) {
            if (seen) seen->push_back(*m);
            for (auto& [row, characters] : m->rows)
                if (characters.find(text) != std::string::npos) return true;
        }
        return false;
    }
    // Asks Fill for one byte more than is buffered, so it keeps reading until the link closes or
    // the deadline passes. Any extra bytes stay in the buffer.
    bool Closed(Clock::time_point deadline) {
        while (!closed_) {
            Fill(buffer_.size() + 1, deadline);
            if (Clock::now() >= deadline) break;
        }
        return closed_;
    }

  private:
    int listener_ = -1;
    int link_ = -1;
    uint16_t port_ = 0;
    std::string buffer_;
    bool closed_ = false;
};

// Builds a 5-byte message: the type as 4 big-endian bytes, then one value byte. For example,
// KeyMessage(1025, 'a') is 00 00 04 01 61.
std::string KeyMessage(uint32_t type, uint8_t value) {
    std::string m = {static_cast<char>(type >> 24), static_cast<char>(type >> 16),
                     static_cast<char>(type >> 8), static_cast<char>(type)};
    m += static_cast<char>(value);
    return m;
}

// Each character becomes its own type-1025 message.
std::string Keys(const std::string& text) {
    std::string messages;
    for (char c : text) messages += KeyMessage(1025, static_cast<uint8_t>(c));
    return messages;
}

// Runs QV_CMDTERM_PATH with the given arguments as a child process. The destructor kills and reaps
// the child unless Wait already reaped it.
class Helper {
  public:
    // argv after the program path; secret: the environment value, or none.
    Helper(const std::vector<std::string>& args, const char* secret) {
        std::vector<std::string> env;
        // Any inherited QV_LINK_SECRET is dropped, so only the secret argument decides. A null
        // secret leaves the variable out entirely.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("QV_LINK_SECRET=")) env.emplace_back(*e);
        if (secret) env.push_back(std::string("QV_LINK_SECRET=") + secret);
        std::vector<std::string> argv = {QV_CMDTERM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp, envp;
        // argp and envp point into the strings of argv and env. Those vectors stay alive until
        // posix_spawn has returned.
        for (auto& a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argp[0], nullptr, nullptr, argp.data(), envp.data()), 0);
        // The pidfd becomes readable when the child ends, which lets Wait use poll with a timeout
        // before calling waitpid.
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        EXPECT_GE(pidfd_, 0);
    }
    ~Helper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (pidfd_ >= 0) close(pidfd_);
    }
    void Signal(int signalNumber) { kill(pid_, signalNumber); }
    // The exit code, or -1 when it did not end in time.
    int Wait() {
        pollfd p{pidfd_, POLLIN, 0};
        if (poll(&p, 1, MillisecondsLeft(Clock::now() + kDeadline)) != 1) return -1;
        int status;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        // Clearing pid_ keeps the destructor from signalling a process that has already been
        // reaped.
        pid_ = -1;
        // A child ended by a signal also gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

// The script prints "hello" and then grep's count of QV_LINK_SECRET lines, so "hello0" shows on
// one row. It then echoes a typed line, prints the bytes of a second line in hex, and exits with
// 3.
TEST(HelperProcess, ShellSessionOverTheLink) {
    LinkServer server;
    Helper helper({std::to_string(server.Port()),
                   "printf 'hello'; env | grep -c QV_LINK_SECRET; read x; echo got-$x; "
                   "read -r y; printf 'arrow:'; printf '%s' \"$y\" | od -An -tx1; exit 3"},
                  kSecretHex);
    ASSERT_TRUE(server.Accept());
    // Nothing else may arrive before the 16 secret bytes.
    ASSERT_TRUE(server.Fill(16, Clock::now() + kDeadline));
    EXPECT_EQ(server.Take(16), kSecret);  // before anything else

    // The secret is not passed on to the shell: grep counts 0 matches.
    std::vector<LinkMessage> seen;
    ASSERT_TRUE(server.WaitForRow("hello0", &seen));
    // The cursor follows its row message: at the start of the next row.
    auto cursor = server.Next(Clock::now() + kDeadline);
    ASSERT_TRUE(cursor);
    ASSERT_EQ(cursor->kind, LinkMessage::Kind::Cursor);
    EXPECT_EQ(cursor->row, 1u);
    EXPECT_EQ(cursor->column, 0u);

    // The keys a, b, c and CR become the line "abc" that the shell's read receives.
    server.Send(Keys("abc\r"));
    ASSERT_TRUE(server.WaitForRow("got-abc"));

    // An up arrow (extended key 38) reaches the shell as the terminal's ESC [ A.
    server.Send(KeyMessage(1026, 38) + Keys("\r"));
    ASSERT_TRUE(server.WaitForRow("arrow: 1b 5b 41"));
    // The link closes when the shell ends, and the helper exits with the shell's code, 3.
    EXPECT_TRUE(server.Closed(Clock::now() + kDeadline));
    EXPECT_EQ(helper.Wait(), 3);
}

// Each case collects every message until Next fails at link close. It then checks that no error or
// unknown message arrived and that the expected text, or no row at all, was drawn.
TEST(HelperProcess, ShellEndGivesFinalScreenThenExitStatus) {
    struct Case {
        const char* command;
        const char* lastRow;  // nullptr: nothing is drawn, so no row is sent
        int exitCode;
    } cases[] = {
        {"echo bye; exit 7", "bye", 7},
        {"exit 0", nullptr, 0},
        {"kill -TERM $$", nullptr, 128 + SIGTERM},
        {"/no/such/program", "", 127},  // the shell reports it on the screen
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        LinkServer server;
        Helper helper({std::to_string(server.Port()), c.command}, kSecretHex);
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.Fill(16, Clock::now() + kDeadline));
        EXPECT_EQ(server.Take(16), kSecret);
        std::vector<LinkMessage> messages;
        const auto deadline = Clock::now() + kDeadline;
        while (auto m = server.Next(deadline)) messages.push_back(*m);
        EXPECT_TRUE(server.Closed(deadline));
        EXPECT_EQ(helper.Wait(), c.exitCode);
        bool drawn = false, rowSeen = false;
        for (const LinkMessage& m : messages) {
            EXPECT_NE(m.kind, LinkMessage::Kind::Error);
            EXPECT_NE(m.kind, LinkMessage::Kind::Unknown);
            for (auto& [row, characters] : m.rows) {
                rowSeen = true;
                if (c.lastRow && characters.find(c.lastRow) != std::string::npos) drawn = true;
            }
        }
        if (c.lastRow)
            EXPECT_TRUE(drawn);
        else
            EXPECT_FALSE(rowSeen);
    }
}

// Every way of ending the session must make the helper exit with 0 after the shell process it
// started is gone.
TEST(HelperProcess, EndingTheSessionHangsUpTheShell) {
    enum class End { Drop, StopMessage, Hangup, Terminate };
    struct Case {
        const char* name;
        End end;
        const char* shell;
    } cases[] = {
        {"link dropped", End::Drop, "echo pid=$$; while :; do read x; done"},
        {"stop message", End::StopMessage, "echo pid=$$; while :; do read x; done"},
        {"SIGHUP to the helper", End::Hangup, "echo pid=$$; while :; do read x; done"},
        {"SIGTERM to the helper", End::Terminate, "echo pid=$$; while :; do read x; done"},
        // A shell that ignores the hangup gets SIGKILL after the grace.
        {"shell ignores SIGHUP", End::Drop, "trap '' HUP; echo pid=$$; while :; do read x; done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkServer server;
        Helper helper({std::to_string(server.Port()), c.shell}, kSecretHex);
        ASSERT_TRUE(server.Accept());
        ASSERT_TRUE(server.Fill(16, Clock::now() + kDeadline));
        server.Take(16);
        std::vector<LinkMessage> seen;
        ASSERT_TRUE(server.WaitForRow("pid=", &seen));
        // Reads the shell's pid from the row that starts with "pid=". stoi stops at the spaces
        // that pad the row to 80 characters.
        pid_t shell = 0;
        for (const LinkMessage& m : seen)
            for (auto& [row, characters] : m.rows)
                if (characters.starts_with("pid=")) shell = std::stoi(characters.substr(4));
        ASSERT_GT(shell, 0);
        // Signal 0 only checks that the shell process exists.
        ASSERT_EQ(kill(shell, 0), 0);
        switch (c.end) {
            case End::Drop:
                server.CloseLink();
                break;
            case End::StopMessage:
                // Split: the stop only counts once its last byte is there.
                server.Send(std::string("\0\0\x04", 3));
                server.Send(std::string("\x05", 1));
                break;
            case End::Hangup:
                helper.Signal(SIGHUP);
                break;
            case End::Terminate:
                helper.Signal(SIGTERM);
                break;
        }
        EXPECT_EQ(helper.Wait(), 0);
        // The helper reaped its shell before ending.
        EXPECT_EQ(kill(shell, 0), -1);
        // ESRCH means that no such process is left.
        EXPECT_EQ(errno, ESRCH);
    }
}

// A bad secret or bad arguments make the helper exit with 255 before it connects.
// ConnectionWaiting confirms that no connection ever reached the listener.
TEST(HelperProcess, BadStartEndsWith255WithoutConnecting) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // "PORT" stands for the listener's port
        const char* secret;
    } cases[] = {
        {"no secret", {"PORT", "sh"}, nullptr},
        {"short secret", {"PORT", "sh"}, "00112233445566778899aabbccddee"},
        {"secret not hex", {"PORT", "sh"}, "0011223344556677889Xaabbccddeeff"},
        {"no space after the port", {"PORT"}, kSecretHex},
        {"no port", {}, kSecretHex},
        {"port not a number", {"12ab", "sh"}, kSecretHex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkServer server;
        std::vector<std::string> args = c.args;
        // The placeholder is replaced by this server's real port.
        for (auto& a : args)
            if (a == "PORT") a = std::to_string(server.Port());
        Helper helper(args, c.secret);
        EXPECT_EQ(helper.Wait(), 255);
        EXPECT_FALSE(server.ConnectionWaiting());
    }
}

// An empty shell command passes the command-line check, so the helper still connects and sends the
// secret before ending with 255.
TEST(HelperProcess, EmptyShellCommandEndsAfterTheSecret) {
    LinkServer server;
    Helper helper({std::to_string(server.Port()), ""}, kSecretHex);
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Fill(16, Clock::now() + kDeadline));
    EXPECT_EQ(server.Take(16), kSecret);
    EXPECT_TRUE(server.Closed(Clock::now() + kDeadline));
    EXPECT_EQ(helper.Wait(), 255);
}

// Runs RunConsoleHost on a thread inside the test process, with a shell path that does not exist.
// An error message must arrive over the link, and the host must return 255 once the link is
// dropped.
TEST(HelperProcess, ShellThatCannotStartIsReported) {
    LinkServer server;
    ConsoleHostOptions options;
    options.port = server.Port();
    options.shellCommand = "true";
    options.shellPath = "/no/such/shell";
    int result = 0;
    std::thread host([&] { result = RunConsoleHost(options); });
    // The helper runs until the link is dropped, also when a check fails.
    struct Join {
        LinkServer& server;
        std::thread& host;
        ~Join() {
            server.CloseLink();
            if (host.joinable()) host.join();
        }
    } join{server, host};
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Fill(16, Clock::now() + kDeadline));
    EXPECT_EQ(server.Take(16), std::string(16, '\0'));
    auto m = server.Next(Clock::now() + kDeadline);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->kind, LinkMessage::Kind::Error);
    // The error text arrives with a trailing NUL byte that counts toward the body length.
    EXPECT_EQ(m->text,
              std::string("Failed to execute child process: No such file or directory") + '\0');
    // The helper waits for the server to drop the link.
    server.CloseLink();
    host.join();
    EXPECT_EQ(result, 255);
}

}  // namespace
}  // namespace qv
