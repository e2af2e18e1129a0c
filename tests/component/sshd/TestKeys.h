// Loads a host key into a server's key store for tests.
#pragma once

#include "sshd/CqenSSHDCom.h"
#include "sshd/EventTable.h"

namespace qv::test {

void LoadTestHostKey(CqenSSHDCom& server);

// A server on 127.0.0.1 (port chosen by the system) with a host key, /bin/sh
// on pipes, and an event table that accepts every password login.
class OpenServer {
  public:
    OpenServer();
    ~OpenServer();
    CqenSSHDCom* operator->() const { return server_; }
    CqenSSHDCom& operator*() const { return *server_; }
    SSHDEvents events;

  private:
    CqenSSHDCom* server_;
};

}  // namespace qv::test
