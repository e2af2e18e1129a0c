// Loads a host key into a server's key store for tests.
#pragma once

#include "sshd/CqenSSHDCom.h"

namespace qv::test {

void LoadTestHostKey(CqenSSHDCom& server);

}  // namespace qv::test
