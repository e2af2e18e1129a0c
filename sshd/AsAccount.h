// Runs the file calls of one step with the account's filesystem identity
// when the connection holds a system logon; otherwise as the server.
#pragma once

#include <optional>

#include "platform/FileIdentity.h"
#include "platform/LogonToken.h"
#include "sshd/CSSHUser.h"

namespace qv {

class AsAccount {
  public:
    explicit AsAccount(const CSSHUser& connection) {
        if (const LogonToken* token = connection.Token()) guard_.emplace(UserIdentity::Of(*token));
    }
    // False when the identity could not be taken: the step must be refused.
    bool Ok() const { return !guard_ || guard_->Ok(); }

  private:
    std::optional<FileIdentity> guard_;
};

}  // namespace qv
