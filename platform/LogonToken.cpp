/*
 * Authenticates an account through PAM with a password and checks it with account management, then
 * reads its passwd entry and group list into a LogonToken, which owns the still-open PAM handle
 * until its destructor ends it. The conversation callback answers PAM's prompts by reading the
 * password through the pointer given in pam_conv, so that copy must outlive every PAM call; it is
 * wiped on each return path.
 */
#include "platform/LogonToken.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "wire/PacketBuffer.h"

namespace qv {

namespace {

// Answers PAM's password prompts with the password; other prompts get no
// answer, which ends the conversation with a failure.
int Conversation(int count, const pam_message** msgs, pam_response** out, void* data) {
    const auto* password = static_cast<const std::string*>(data);
    // calloc zeroes the replies, so prompts of other styles leave a null resp; on success PAM
    // takes the array and its strings.
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    auto* replies =
        static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (!replies) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        int style = msgs[i]->msg_style;
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
            replies[i].resp = strdup(password->c_str());
            if (!replies[i].resp) {
                // On a failed strdup, the replies made so far are wiped and freed, since PAM
                // receives nothing to free.
                for (int k = 0; k < i; ++k) {
                    if (replies[k].resp) {
                        SecureWipe(replies[k].resp, std::strlen(replies[k].resp));
                        std::free(replies[k].resp);
                    }
                }
                std::free(replies);
                return PAM_BUF_ERR;
            }
        }
    }
    *out = replies;
    return PAM_SUCCESS;
}

}  // namespace

std::unique_ptr<LogonToken> LogonToken::Logon(const std::string& login, const std::string& password,
                                              const std::string& remoteHost, std::string* error) {
    // c_str would cut a login with a NUL byte short, so PAM and getpwnam_r would get a different
    // account name.
    if (login.empty() || login.find('\0') != std::string::npos) return nullptr;
    std::string secret = password;
    pam_conv conv{&Conversation, &secret};
    pam_handle_t* pam = nullptr;
    int rc = pam_start(kPamService, login.c_str(), &conv, &pam);
    auto fail = [&](int code) -> std::unique_ptr<LogonToken> {
        if (error) *error = pam ? pam_strerror(pam, code) : "pam_start failed";
        if (pam) pam_end(pam, code);
        SecureWipe(secret.data(), secret.size());
        return nullptr;
    };
    if (rc != PAM_SUCCESS) return fail(rc);
    if (!remoteHost.empty()) pam_set_item(pam, PAM_RHOST, remoteHost.c_str());
    rc = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc != PAM_SUCCESS) return fail(rc);
    rc = pam_acct_mgmt(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (rc != PAM_SUCCESS) return fail(rc);

    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(login.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return fail(PAM_USER_UNKNOWN);

    std::unique_ptr<LogonToken> token(new LogonToken);
    token->pam_ = pam;
    token->login_ = login;
    token->uid_ = pw.pw_uid;
    token->gid_ = pw.pw_gid;
    token->home_ = pw.pw_dir ? pw.pw_dir : "";
    token->shell_ = pw.pw_shell ? pw.pw_shell : "";
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    // When 64 entries are too few, getgrouplist fails and sets n to the count needed, so one retry
    // with that size gets the full list.
    if (getgrouplist(login.c_str(), pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        getgrouplist(login.c_str(), pw.pw_gid, groups.data(), &n);
    }
    groups.resize(static_cast<size_t>(n > 0 ? n : 0));
    token->groups_ = std::move(groups);
    SecureWipe(secret.data(), secret.size());
    return token;
}

LogonToken::~LogonToken() {
    if (pam_) pam_end(pam_, PAM_SUCCESS);
}

}  // namespace qv
