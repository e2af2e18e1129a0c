/*
 * Keeps a server's connections as raw pointers, and each entry holds one reference. Lookups by id
 * or index AddRef the connection they hand out, so the caller holds a reference of its own. Remove
 * and RemoveAll end the list's hold on a connection, while Detach only unlists one that is already
 * destroying itself.
 */
#include "sshd/CSSHUsers.h"

#include <algorithm>

#include "sshd/CSSHUser.h"
#include "sshd/ErrorText.h"

namespace qv {

CSSHUsers::~CSSHUsers() {
    RemoveAll();
}

int CSSHUsers::ItemById(int id, CSSHUser** out) {
    for (CSSHUser* u : users_) {
        if (u->Id() == id) {
            u->AddRef();
            *out = u;
            return 0;
        }
    }
    return kErrInvalidArg;
}

int CSSHUsers::Item(int16_t index, CSSHUser** out) {
    if (index < 0 || static_cast<size_t>(index) >= users_.size()) return kErrInvalidArg;
    users_[static_cast<size_t>(index)]->AddRef();
    *out = users_[static_cast<size_t>(index)];
    return 0;
}

int CSSHUsers::Count(int16_t* count) const {
    *count = static_cast<int16_t>(users_.size());
    return 0;
}

void CSSHUsers::Add(CSSHUser* user) {
    users_.push_back(user);
}

bool CSSHUsers::Detach(CSSHUser* user) {
    auto it = std::find(users_.begin(), users_.end(), user);
    if (it == users_.end()) return false;
    users_.erase(it);
    return true;
}

// Detach runs first, so a connection that is not listed is never released twice. The socket and
// server pointer are cleared before Release, which may drop the last reference.
void CSSHUsers::Remove(CSSHUser* user) {
    if (!Detach(user)) return;
    if (auto* s = user->GetSocket()) s->CloseSocket();
    user->SetServer(nullptr);
    user->Release();
}

void CSSHUsers::RemoveAll() {
    while (!users_.empty()) Remove(users_.front());
}

int CSSHUsers::IndexOf(const CSSHUser* user) const {
    auto it = std::find(users_.begin(), users_.end(), user);
    return it == users_.end() ? -1 : static_cast<int>(it - users_.begin());
}

}  // namespace qv
