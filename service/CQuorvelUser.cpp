/*
 * Implements the account record's kind, password and path operations and the owning list of
 * accounts. A password is kept only as a SHA-1 digest inside the record: setting and checking both
 * hash the given text with the same helper and wipe the temporary digest afterwards. The list
 * holds each account in its own heap object, so Append and Replace copy through the record-copying
 * constructor and assignment, and Find and Remove match logins with LoginEquals.
 */
#include "service/CQuorvelUser.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "service/UserPaths.h"
#include "wire/PacketBuffer.h"

namespace qv {

namespace {

constexpr size_t kDigestSize = sizeof(UserRecord::PasswordDigest);
// The record's digest field must hold exactly one SHA-1 output; a change of the record layout
// stops the build here.
static_assert(kDigestSize == 20);

// SHA-1 over the password's bytes, no terminator, salt or encoding step.
bool Sha1(std::string_view text, uint8_t (&digest)[kDigestSize]) {
    unsigned int length = 0;
    // Fails unless the library reports success and wrote exactly 20 bytes, so a short digest is
    // never stored or compared.
    return EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) == 1 &&
           length == kDigestSize;
}

char Lower(char c) {
    // Only 'A' to 'Z' are folded; every other byte, including non-ASCII, is returned unchanged.
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool LoginEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

CQuorvelUser::CQuorvelUser() : record_{} {}

CQuorvelUser::CQuorvelUser(const UserRecord& record) : record_(record) {
    TerminateTextFields(record_);
}

CQuorvelUser::CQuorvelUser(const CQuorvelUser& other) : record_(other.record_) {}

CQuorvelUser& CQuorvelUser::operator=(const CQuorvelUser& other) {
    record_ = other.record_;
    return *this;
}

CQuorvelUser::~CQuorvelUser() {
    SecureWipe(&record_, sizeof record_);
}

bool CQuorvelUser::SetKind(int32_t kind) {
    // The range check needs the three kinds to be consecutive values, as the header's kinds 0, 1
    // and 2 are.
    if (kind < kAuthNT || kind > kAuthPublicKey) return false;
    record_.Auth = kind;
    return true;
}

bool CQuorvelUser::SetPassword(std::string_view password) {
    if (record_.Auth != kAuthPassword) return false;
    uint8_t digest[kDigestSize];
    bool ok = Sha1(password, digest);
    if (ok) std::memcpy(record_.PasswordDigest, digest, kDigestSize);
    SecureWipe(digest, sizeof digest);
    return ok;
}

bool CQuorvelUser::CheckPassword(std::string_view password) const {
    // An all-zero digest means no password was set, so such an account refuses every password,
    // even one whose digest would happen to match.
    if (record_.Auth != kAuthPassword || !HasPassword()) return false;
    uint8_t digest[kDigestSize];
    bool ok =
        Sha1(password, digest) && CRYPTO_memcmp(digest, record_.PasswordDigest, kDigestSize) == 0;
    SecureWipe(digest, sizeof digest);
    return ok;
}

bool CQuorvelUser::HasPassword() const {
    // Kinds other than password need no digest, so they count as having one and an empty digest
    // only flags password accounts.
    if (record_.Auth != kAuthPassword) return true;
    uint8_t any = 0;
    for (uint8_t b : record_.PasswordDigest) any |= b;
    return any != 0;
}

std::string CQuorvelUser::HomeDirectory(const ServerSettings& settings) const {
    return HomeDirectoryFor(FieldText(settings.SFTPHomePath), Login());
}

bool CQuorvelUser::IsKeyListed(std::string_view offeredKey, const ServerSettings& settings) const {
    return KeyFileLists(PublicKeyFilePath(FieldText(settings.SSHPublickeyPath), Login()),
                        offeredKey);
}

CQuorvelUser* CQuorvelUsers::At(size_t index) {
    return index < users_.size() ? users_[index].get() : nullptr;
}

const CQuorvelUser* CQuorvelUsers::At(size_t index) const {
    return index < users_.size() ? users_[index].get() : nullptr;
}

CQuorvelUser* CQuorvelUsers::Find(std::string_view login) {
    for (auto& user : users_) {
        if (LoginEquals(user->Login(), login)) return user.get();
    }
    return nullptr;
}

const CQuorvelUser* CQuorvelUsers::Find(std::string_view login) const {
    // Reuses the non-const search; the cast only drops const for the call, and the search changes
    // nothing.
    return const_cast<CQuorvelUsers*>(this)->Find(login);
}

bool CQuorvelUsers::Remove(std::string_view login) {
    for (size_t i = 0; i < users_.size(); ++i) {
        if (LoginEquals(users_[i]->Login(), login)) return RemoveAt(i);
    }
    return false;
}

bool CQuorvelUsers::RemoveAt(size_t index) {
    if (index >= users_.size()) return false;
    // Erasing destroys that account, whose destructor wipes its record; pointers to it from Find
    // or At are invalid afterwards.
    users_.erase(users_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

CQuorvelUser& CQuorvelUsers::Append() {
    users_.push_back(std::make_unique<CQuorvelUser>());
    return *users_.back();
}

CQuorvelUser& CQuorvelUsers::Append(const CQuorvelUser& user) {
    users_.push_back(std::make_unique<CQuorvelUser>(user));
    return *users_.back();
}

bool CQuorvelUsers::Replace(size_t index, const CQuorvelUser& user) {
    if (index >= users_.size()) return false;
    *users_[index] = user;
    return true;
}

}  // namespace qv
