// User authentication message sequences against a real server, sent by the
// project's own client: method tables, attempt limits, keyboard-interactive
// prompts and responses, the banner, and the order rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OwnClient.h"
#include "TestKeys.h"
#include "sshd/CqenSSHDCom.h"

namespace qv {
namespace {

using test::OwnClient;

// Builds one server per test case. The server's password callback records every password in
// passwords and answers allowValue only for goodPassword, otherwise 0. The lambdas read these
// fields through this, so a test can change allowValue or goodPassword between requests and the
// next request sees the new value.
struct Fixture {
    EventLoop loop;
    CqenSSHDCom* server = new CqenSSHDCom;
    SSHDEvents events;
    std::vector<std::string> passwords;  // what OnLoginPassword saw
    // This is the allow value reported for the good password. PasswordAttemptsBannerAndOrder shows
    // that 2 is refused.
    int allowValue = 1;
    std::string goodPassword = "right";

    // mode goes to SetAuthenticationMode, and the MethodTableAndFailureLists cases show which
    // methods each mode offers. prompts sets the keyboard-interactive prompts, and the method is
    // only offered when they are non-empty.
    Fixture(int mode, const std::string& prompts = "", const std::string& banner = "") {
        test::LoadTestHostKey(*server);
        events.OnLoginPassword = [this](CqenSSHDCom&, CSSHUser&, const std::string&,
                                        const std::string& pass, int& allow) {
            passwords.push_back(pass);
            allow = pass == goodPassword ? allowValue : 0;
        };
        // prompts is captured by value because the lambda runs on each connection, long after this
        // constructor's argument is gone.
        events.OnConnecting = [prompts](CqenSSHDCom&, CSSHUser& u, int&) {
            u.SetKeyboardPrompts(prompts);
        };
        server->SetEvents(&events);
        server->SetAuthenticationMode(mode);
        server->SetBanner(banner);
        server->SetListenAddress("127.0.0.1");
        EXPECT_EQ(server->Start("0"), 0);
    }
    // The event table is detached before Release because it is a member destroyed together with
    // this fixture.
    ~Fixture() {
        server->SetEvents(nullptr);
        server->Release();
    }
};

// Sends a password userauth request. The false flag says that no new password follows, and service
// defaults to the only one the server accepts.
void PasswordRequest(OwnClient& c, const std::string& user, const std::string& password,
                     const char* service = "ssh-connection") {
    c.Begin(SSH_MSG_USERAUTH_REQUEST);
    c.Out().PutString(user);
    c.Out().PutCString(service);
    c.Out().PutCString("password");
    c.Out().PutBool(false);
    c.Out().PutString(password);
    c.Send();
}

// In each case, a method the mode does not offer is refused with USERAUTH_FAILURE, and the
// failure's list names what is offered. For example, mode 1 lists only password, but with prompts
// "Code:\r\n" it lists "password,keyboard-interactive".
TEST(UserAuth, MethodTableAndFailureLists) {
    struct Case {
        int mode;
        std::string prompts;
        const char* method;
        const char* list;
    };
    const Case cases[] = {
        {2, "", "password", "publickey"},
        {1, "", "none", "password"},
        {1, "Code:\r\n", "publickey", "password,keyboard-interactive"},
        {0, "", "none", "password,gssapi-with-mic,publickey"},
        {0, "Code:\r\n", "hostbased", "password,keyboard-interactive,gssapi-with-mic,publickey"},
        {5, "", "password", "gssapi-with-mic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.method);
        Fixture f(c.mode, c.prompts);
        OwnClient client(f.loop, f.server->Port());
        ASSERT_TRUE(client.Handshake());
        client.Begin(SSH_MSG_USERAUTH_REQUEST);
        client.Out().PutCString("alice");
        client.Out().PutCString("ssh-connection");
        client.Out().PutCString(c.method);
        // Only the password method carries fields after the method name here. Its request is still
        // refused because modes 2 and 5 do not offer password.
        if (std::string(c.method) == "password") {
            client.Out().PutBool(false);
            client.Out().PutCString("right");
        }
        client.Send();
        ASSERT_EQ(client.Next(), SSH_MSG_USERAUTH_FAILURE);
        EXPECT_EQ(client.In().GetStringView(), c.list);
        EXPECT_EQ(client.In().GetByte(), 0) << "no partial success";
        EXPECT_TRUE(f.passwords.empty()) << "a refused method never reaches the application";
    }
}

// Traces the attempts in order. The first attempt uses a wrong password and fails. The second uses
// the right password, but the callback answers 2, so it fails. The third is accepted, the banner
// arrives, and then success follows. LoginAttempts counts all three attempts.
TEST(UserAuth, PasswordAttemptsBannerAndOrder) {
    Fixture f(1, "", "Welcome to the test host\r\n");
    OwnClient c(f.loop, f.server->Port());
    ASSERT_TRUE(c.Handshake());
    PasswordRequest(c, "alice", "wrong-1");
    ASSERT_EQ(c.Next(), SSH_MSG_USERAUTH_FAILURE);
    // Only 1 in the allow flag accepts.
    f.allowValue = 2;
    PasswordRequest(c, "alice", "right");
    ASSERT_EQ(c.Next(), SSH_MSG_USERAUTH_FAILURE);
    f.allowValue = 1;
    PasswordRequest(c, "alice", "right");
    ASSERT_EQ(c.Next(), SSH_MSG_USERAUTH_BANNER) << "the banner comes right before success";
    EXPECT_EQ(c.In().GetStringView(), "Welcome to the test host\r\n");
    ASSERT_EQ(c.Next(), SSH_MSG_USERAUTH_SUCCESS);
    // At(0) is the only connection this fixture has.
    CSSHUser* u = f.server->Connections()->At(0);
    EXPECT_TRUE(u->Authenticated());
    EXPECT_EQ(u->LoginAttempts(), 3);
    // A second request after success is ignored and changes nothing.
    PasswordRequest(c, "mallory", "right");
    c.Begin(SSH_MSG_SERVICE_REQUEST);
    c.Out().PutCString("ssh-userauth");
    c.Send();
    ASSERT_EQ(c.Next(), SSH_MSG_SERVICE_ACCEPT) << "nothing answered the ignored request";
    EXPECT_EQ(u->Login(), "alice");
    // Three entries, not four: mallory's password never reached OnLoginPassword.
    EXPECT_EQ(f.passwords.size(), 3u);
}

// Each case must end with DISCONNECT carrying reason code 2 and the given text, after which the
// server closes the stream.
TEST(UserAuth, ConnectionEndingCases) {
    struct Case {
        const char* name;
        std::function<void(OwnClient&)> send;
        const char* text;
    };
    const Case cases[] = {
        {"three wrong passwords",
         [](OwnClient& c) {
             // Two wrong passwords still get FAILURE, and the third ends the connection instead.
             // The limit is therefore three attempts.
             for (int i = 0; i < 2; ++i) {
                 PasswordRequest(c, "alice", "wrong");
                 ASSERT_EQ(c.Next(), SSH_MSG_USERAUTH_FAILURE);
             }
             PasswordRequest(c, "alice", "wrong");
         },
         "Too many attempts."},
        {"service other than ssh-connection",
         [](OwnClient& c) { PasswordRequest(c, "alice", "right", "ssh-userauth"); },
         "ssh-connection was expected"},
        {"channel open before authentication",
         [](OwnClient& c) {
             // These are the channel-open fields: channel type, sender channel 0, initial window
             // 65536, and maximum packet 32768.
             c.Begin(SSH_MSG_CHANNEL_OPEN);
             c.Out().PutCString("session");
             c.Out().PutInt(0);
             c.Out().PutInt(65536);
             c.Out().PutInt(32768);
             c.Send();
         },
         "Not authenticated."},
        {"service request for something else",
         [](OwnClient& c) {
             // Only ssh-userauth is accepted as a service request, as the SERVICE_ACCEPT in the
             // previous test shows. A request for ssh-connection ends the link.
             c.Begin(SSH_MSG_SERVICE_REQUEST);
             c.Out().PutCString("ssh-connection");
             c.Send();
         },
         "Bad service request."},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        Fixture f(1);
        OwnClient c(f.loop, f.server->Port());
        ASSERT_TRUE(c.Handshake());
        t.send(c);
        ASSERT_EQ(c.Next(), SSH_MSG_DISCONNECT);
        EXPECT_EQ(c.In().GetInt(), 2u);
        EXPECT_EQ(c.In().GetStringView(), t.text);
        // The disconnect is followed by the server closing the connection.
        EXPECT_TRUE(c.raw_.WaitForEof());
    }
}

// The prompt text is split at CRLF, and the empty line is dropped, so
// "First:\r\n\r\nSecond:\r\nThird:\r\n" yields three prompts. The three responses reach
// OnLoginPassword joined by CRLF as one password, "a\r\nb\r\nc". With no prompts, zero responses
// give an empty password, which matches the empty goodPassword.
TEST(UserAuth, KeyboardInteractivePromptsAndResponses) {
    struct Case {
        std::string prompts;
        std::vector<std::string> expectedPrompts;
        std::vector<std::string> responses;
        std::string password;
    };
    const Case cases[] = {
        {"", {}, {}, ""},
        {"First:\r\n\r\nSecond:\r\nThird:\r\n",
         {"First:", "Second:", "Third:"},
         {"a", "b", "c"},
         "a\r\nb\r\nc"},
    };
    for (const auto& t : cases) {
        Fixture f(1, t.prompts);
        f.goodPassword = t.password;
        OwnClient c(f.loop, f.server->Port());
        ASSERT_TRUE(c.Handshake());
        c.Begin(SSH_MSG_USERAUTH_REQUEST);
        c.Out().PutCString("alice");
        c.Out().PutCString("ssh-connection");
        c.Out().PutCString("keyboard-interactive");
        // These are the language tag and submethods fields, both left empty.
        c.Out().PutCString("");
        c.Out().PutCString("");
        c.Send();
        ASSERT_EQ(c.Next(), SSH_MSG_USERAUTH_INFO_REQUEST);
        PacketBuffer& in = c.In();
        // The INFO_REQUEST fields arrive in this order: name, instruction, language tag, prompt
        // count, then each prompt with its echo flag.
        EXPECT_EQ(in.GetStringView(), "SSH authentication");
        EXPECT_EQ(in.GetStringView(), "");
        EXPECT_EQ(in.GetStringView(), "en-us");
        ASSERT_EQ(in.GetInt(), t.expectedPrompts.size());
        for (const auto& p : t.expectedPrompts) {
            EXPECT_EQ(in.GetStringView(), p);
            EXPECT_EQ(in.GetByte(), 0) << "no echo";
        }
        c.Begin(SSH_MSG_USERAUTH_INFO_RESPONSE);
        // The response is the count followed by each answer, in prompt order.
        c.Out().PutInt(static_cast<uint32_t>(t.responses.size()));
        for (const auto& r : t.responses) c.Out().PutString(r);
        c.Send();
        ASSERT_EQ(c.Next(), SSH_MSG_USERAUTH_SUCCESS);
        ASSERT_EQ(f.passwords.size(), 1u);
        EXPECT_EQ(f.passwords[0], t.password);
    }
}

}  // namespace
}  // namespace qv
