#include "TestKeys.h"

#include <gtest/gtest.h>

#include "crypto/CryptoTable.h"
#include "crypto/SSHKeyPair.h"

namespace qv::test {

void LoadTestHostKey(CqenSSHDCom& server) {
    InitCryptoLibrary();
    ASSERT_EQ(server.Keys()->Generate(kKeyEC, 256), 0);
}

}  // namespace qv::test
