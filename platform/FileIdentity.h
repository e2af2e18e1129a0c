// The identity a user's work runs under (uid, primary group, supplementary
// groups), and FileIdentity: a guard that gives the calling thread that
// identity for file access, for SFTP and scp file calls made on behalf of a
// logged-on user.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qv {

class LogonToken;

struct UserIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, as setgroups takes them

    static UserIdentity Of(const LogonToken& token);
};

// While it lives, file system calls of the constructing thread are checked
// against the user's identity: its filesystem uid and gid (setfsuid/setfsgid)
// and its supplementary groups (the raw setgroups system call, which changes
// only the calling thread, unlike glibc's setgroups, which changes every
// thread of the process). Other threads and the process's real and effective
// ids are untouched, so the server keeps root for everything else.
//
// The switch needs root (CAP_SETUID and CAP_SETGID). When it cannot be made,
// Ok() is false, Error() tells why, and the thread keeps its identity: the
// caller must refuse the file operation instead of running it as the server.
// The destructor restores the previous identity; it must run on the thread
// that constructed the guard (the guard is neither copied nor moved). A thread
// started while the guard lives inherits the user's identity for good: start
// none inside it.
class FileIdentity {
  public:
    explicit FileIdentity(const UserIdentity& user);
    ~FileIdentity();
    FileIdentity(const FileIdentity&) = delete;
    FileIdentity& operator=(const FileIdentity&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }

  private:
    void Restore();

    bool ok_ = false;
    std::string error_;
    uid_t savedFsuid_ = 0;
    gid_t savedFsgid_ = 0;
    std::vector<gid_t> savedGroups_;
    bool groupsChanged_ = false, fsgidChanged_ = false, fsuidChanged_ = false;
};

}  // namespace qv
