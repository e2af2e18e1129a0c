// CSSHUsers: a server's live connections in accept order; each entry holds one
// reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "crypto/CMyClassFactory.h"

namespace qv {

class CSSHUser;

class CSSHUsers : public CMyClassFactory {
  public:
    ~CSSHUsers() override;

    // The first connection with that id, with AddRef; E_INVALIDARG when none.
    int ItemById(int id, CSSHUser** out);
    // With AddRef; E_INVALIDARG when the index is negative or past the end.
    int Item(int16_t index, CSSHUser** out);
    int Count(int16_t* count) const;

    void Add(CSSHUser* user);
    // Takes the connection out of the list, closes its socket handle, clears
    // its server pointer and releases the list's reference.
    void Remove(CSSHUser* user);
    void RemoveAll();
    // Takes the connection out of the list without releasing it (the
    // connection is destroying itself). False when it was not listed.
    bool Detach(CSSHUser* user);
    int IndexOf(const CSSHUser* user) const;
    size_t Size() const { return users_.size(); }
    CSSHUser* At(size_t i) const { return users_[i]; }

  private:
    std::vector<CSSHUser*> users_;
};

}  // namespace qv
