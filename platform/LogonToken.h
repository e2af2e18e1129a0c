// LogonToken: a system account logged on through PAM (service
// "quorvelservice"). It keeps the PAM handle open for the account's later
// process starts and file access, and the identity those need: uid, primary
// and supplementary groups, home directory and shell.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

struct pam_handle;

namespace qv {

constexpr const char* kPamService = "quorvelservice";

class LogonToken {
  public:
    ~LogonToken();
    LogonToken(const LogonToken&) = delete;
    LogonToken& operator=(const LogonToken&) = delete;

    // pam_authenticate + pam_acct_mgmt for the account with that password.
    // Null when either step fails or the account has no passwd entry; error
    // (optional) receives PAM's text.
    static std::unique_ptr<LogonToken> Logon(const std::string& login, const std::string& password,
                                             const std::string& remoteHost = "",
                                             std::string* error = nullptr);

    const std::string& Login() const { return login_; }
    uid_t Uid() const { return uid_; }
    gid_t Gid() const { return gid_; }
    const std::vector<gid_t>& Groups() const { return groups_; }
    const std::string& Home() const { return home_; }
    const std::string& Shell() const { return shell_; }

  private:
    LogonToken() = default;
    ::pam_handle* pam_ = nullptr;
    std::string login_, home_, shell_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::vector<gid_t> groups_;
};

}  // namespace qv
