// The keep-alive: an idle connection with a running service gets
// SSH_MSG_IGNORE once the interval passes without input.
#include <gtest/gtest.h>

#include "OwnClient.h"
#include "TestKeys.h"
#include "sshd/CqenSSHDCom.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(KeepAlive, IdleConnectionWithAServiceGetsIgnoreMessages) {
    EventLoop loop;
    test::OpenServer server;
    server->SetKeepAliveInterval(1);
    server->SetIdleTimeout(0);

    test::OwnClient c(loop, server->Port());
    ASSERT_TRUE(c.Handshake());
    c.Begin(SSH_MSG_USERAUTH_REQUEST);
    c.Out().PutCString("alice");
    c.Out().PutCString("ssh-connection");
    c.Out().PutCString("password");
    c.Out().PutBool(false);
    c.Out().PutCString("x");
    c.Send();
    ASSERT_EQ(c.Next(), SSH_MSG_USERAUTH_SUCCESS);
    c.Begin(SSH_MSG_CHANNEL_OPEN);
    c.Out().PutCString("session");
    c.Out().PutInt(7);
    c.Out().PutInt(1 << 20);
    c.Out().PutInt(32768);
    c.Send();
    ASSERT_EQ(c.Next(), SSH_MSG_CHANNEL_OPEN_CONFIRMATION);
    c.Begin(SSH_MSG_CHANNEL_REQUEST);
    c.Out().PutInt(0);
    c.Out().PutCString("exec");
    c.Out().PutBool(true);
    c.Out().PutCString("sleep 30");
    c.Send();
    ASSERT_EQ(c.Next(), SSH_MSG_CHANNEL_SUCCESS);
    ASSERT_EQ(c.Next(), SSH_MSG_CHANNEL_WINDOW_ADJUST);
    EXPECT_EQ(c.In().GetInt(), 7u);
    EXPECT_EQ(c.In().GetInt(), 0u) << "a fresh channel's adjust adds nothing";

    // Nothing else is said: the packets that arrive are IGNOREs, which the
    // client's layer swallows but counts.
    uint32_t before = c.layer_.ReceiveSequence();
    EXPECT_EQ(c.Next(2500ms), -1);
    EXPECT_GT(c.layer_.ReceiveSequence(), before);
}

}  // namespace
}  // namespace qv
