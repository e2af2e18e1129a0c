/*
 * Checks a user-editor submission and copies it into an account step by step, stopping at the
 * first rule that fails. The error names the field to highlight and the message to show. The
 * destructor passes both password texts to WipeString once the edit is done.
 */
#include "service/AccountRules.h"

#include "service/IniFile.h"

namespace qv {

AccountEdit::~AccountEdit() {
    WipeString(password);
    WipeString(passwordAgain);
}

std::optional<AccountEditError> ApplyAccountEdit(const AccountEdit& edit, bool adding,
                                                 const CQuorvelUsers& users,
                                                 CQuorvelUser& account) {
    if (edit.login.empty())
        return AccountEditError{AccountField::Login, "User must have a login name."};
    // Changing an account may give it a login another account already has.
    if (adding && users.Find(edit.login) != nullptr) {
        return AccountEditError{AccountField::Login, "User already exists."};
    }
    account.SetLogin(edit.login);

    if (edit.kind == kAuthPassword && edit.passwordArmed) {
        // Both texts are clipped to 1023 bytes before comparing, so two texts that differ only
        // after byte 1023 count as identical.
        std::string_view password = std::string_view(edit.password).substr(0, kMaxPasswordLength);
        std::string_view again = std::string_view(edit.passwordAgain).substr(0, kMaxPasswordLength);
        if (password.empty()) {
            return AccountEditError{AccountField::Password, "You must specify a password."};
        }
        if (password != again) {
            return AccountEditError{AccountField::PasswordAgain, "Passwords aren't identical."};
        }
        account.SetKind(kAuthPassword);
        account.SetPassword(password);
    }

    // The editor offers only the three kinds; anything else leaves the kind.
    account.SetKind(edit.kind);
    // An empty domain keeps the account's existing domain. Shell, SFTP and tunnel rights are
    // always overwritten.
    if (!edit.domain.empty()) account.SetDomain(edit.domain);
    account.SetShell(edit.shell);
    account.SetSFTP(edit.sftp);
    account.SetTunnel(edit.tunnel);
    return std::nullopt;
}

}  // namespace qv
