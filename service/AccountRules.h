// The rules the user editor enforces when an account is added or changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/CQuorvelUser.h"

namespace qv {

// What the user editor holds when its OK button is pressed.
struct AccountEdit {
    std::string login;
    int32_t kind = kAuthNT;
    // The password field counts only when armed: for a new account, or once
    // the administrator has started typing a new password.
    bool passwordArmed = false;
    std::string password;
    std::string passwordAgain;
    std::string domain;  // empty keeps the account's previous domain
    bool shell = false;
    bool sftp = false;
    bool tunnel = false;

    AccountEdit() = default;
    AccountEdit(const AccountEdit&) = default;
    AccountEdit& operator=(const AccountEdit&) = default;
    // Wipes both password texts.
    ~AccountEdit();
};

// Passwords are taken with at most this many bytes.
inline constexpr size_t kMaxPasswordLength = 1023;

// The editor field at which an error is shown.
enum class AccountField { Login, Password, PasswordAgain };

struct AccountEditError {
    AccountField field;
    std::string_view text;  // the message shown, e.g. "User already exists."
};

// Applies `edit` to `account` (a new account when `adding`, else the editor's
// copy of an existing one) in the editor's order: login present; when adding,
// no other account with that login (case-insensitive); store the login; for
// kind 1 with an armed password field, a non-empty password equal to its
// repetition, stored as digest; the kind; the domain unless empty; the three
// rights. Returns the first rule that fails (the steps before it have already
// changed `account`), or nullopt on success. `users` is only searched.
std::optional<AccountEditError> ApplyAccountEdit(const AccountEdit& edit, bool adding,
                                                 const CQuorvelUsers& users, CQuorvelUser& account);

}  // namespace qv
