/*
 * Gives component tests a running SSH server. LoadTestHostKey starts the crypto library and
 * generates a 256-bit EC host key, failing the test on a nonzero result. OpenServer then starts a
 * server on a loopback port chosen by the system.
 */
#include "TestKeys.h"

#include <gtest/gtest.h>

#include "crypto/CryptoTable.h"
#include "crypto/SSHKeyPair.h"

namespace qv::test {

void LoadTestHostKey(CqenSSHDCom& server) {
    InitCryptoLibrary();
    ASSERT_EQ(server.Keys()->Generate(kKeyEC, 256), 0);
}

OpenServer::OpenServer() : server_(new CqenSSHDCom) {
    LoadTestHostKey(*server_);
    events.OnLoginPassword = [](CqenSSHDCom&, CSSHUser&, const std::string&, const std::string&,
                                int& allow) { allow = 1; };
    server_->SetEvents(&events);
    server_->SetShellCommand("/bin/sh");
    server_->SetConsoleEngine(0);
    server_->SetListenAddress("127.0.0.1");
    EXPECT_EQ(server_->Start("0"), 0);
}

OpenServer::~OpenServer() {
    // The event table is a member of this object, so it is detached before Release lets the server
    // go.
    server_->SetEvents(nullptr);
    server_->Release();
}

}  // namespace qv::test
