// CQuorvelUser: one account of the settings; CQuorvelUsers: the ordered list of
// accounts that the event handler owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/ServerSettings.h"

namespace qv {

class CQuorvelUser {
  public:
    // A new account is all zero: empty login, kind 0, no rights.
    CQuorvelUser();
    explicit CQuorvelUser(const UserRecord& record);
    CQuorvelUser(const CQuorvelUser& other);
    CQuorvelUser& operator=(const CQuorvelUser& other);
    // Wipes the record: it holds the password digest.
    virtual ~CQuorvelUser();

    const UserRecord& Record() const { return record_; }

    std::string_view Login() const { return FieldText(record_.Name); }
    void SetLogin(std::string_view login) { SetFieldText(record_.Name, login); }
    std::string_view Domain() const { return FieldText(record_.Domain); }
    void SetDomain(std::string_view domain) { SetFieldText(record_.Domain, domain); }

    int32_t Kind() const { return record_.Auth; }
    // Accepts kAuthNT, kAuthPassword and kAuthPublicKey; any other value is
    // refused (false) and the kind stays.
    bool SetKind(int32_t kind);

    bool Shell() const { return record_.Shell != 0; }
    bool SFTP() const { return record_.SFTP != 0; }
    bool Tunnel() const { return record_.Tunnel != 0; }
    void SetShell(bool on) { record_.Shell = on ? 1 : 0; }
    void SetSFTP(bool on) { record_.SFTP = on ? 1 : 0; }
    void SetTunnel(bool on) { record_.Tunnel = on ? 1 : 0; }

    // Stores SHA-1 of the password's bytes. Only for kind 1; false otherwise
    // (or when the digest cannot be computed), leaving the digest unchanged.
    bool SetPassword(std::string_view password);
    // True only for a kind-1 account that has a digest equal to SHA-1 of
    // `password`. The comparison takes the same time wherever the digests
    // differ.
    bool CheckPassword(std::string_view password) const;
    // Kinds 0 and 2: true. Kind 1: true when any digest byte is non-zero.
    bool HasPassword() const;

    // The account's home directory for the given `SFTPHomePath` (see
    // HomeDirectoryFor in UserPaths.h).
    std::string HomeDirectory(const ServerSettings& settings) const;
    // Whether the account's key file in `SSHPublickeyPath` lists the offered
    // key ("type base64", no comment).
    bool IsKeyListed(std::string_view offeredKey, const ServerSettings& settings) const;

  private:
    UserRecord record_;
};

// Login comparison of the account list: ASCII letters without regard to case,
// every other byte exactly.
bool LoginEquals(std::string_view a, std::string_view b);

class CQuorvelUsers {
  public:
    CQuorvelUsers() = default;
    CQuorvelUsers(const CQuorvelUsers&) = delete;
    CQuorvelUsers& operator=(const CQuorvelUsers&) = delete;

    size_t Count() const { return users_.size(); }
    // nullptr for an index out of range.
    CQuorvelUser* At(size_t index);
    const CQuorvelUser* At(size_t index) const;

    // The first account whose login equals `login` (LoginEquals), or nullptr.
    // The pointer is valid until the list is changed.
    CQuorvelUser* Find(std::string_view login);
    const CQuorvelUser* Find(std::string_view login) const;

    // Removes the first account matching `login`; false when there is none.
    bool Remove(std::string_view login);
    bool RemoveAt(size_t index);

    // Adds an all-zero account at the end and returns it.
    CQuorvelUser& Append();
    // Adds a copy of `user` at the end and returns the copy.
    CQuorvelUser& Append(const CQuorvelUser& user);
    // Replaces the account at `index` by a copy of `user` (the user editor's OK
    // on a changed account); false for an index out of range.
    bool Replace(size_t index, const CQuorvelUser& user);

    void Clear() { users_.clear(); }

  private:
    std::vector<std::unique_ptr<CQuorvelUser>> users_;
};

}  // namespace qv
