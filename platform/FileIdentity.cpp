#include "platform/FileIdentity.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/LogonToken.h"

namespace qv {

namespace {

// setfsuid and setfsgid report no error; they return the previous value. A
// call with an invalid id (-1) changes nothing and returns the current one.
uid_t CurrentFsuid() {
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}
gid_t CurrentFsgid() {
    return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
}

// Only the calling thread's supplementary groups: glibc's setgroups would
// change those of every thread.
int SetThreadGroups(const std::vector<gid_t>& groups) {
    return static_cast<int>(syscall(SYS_setgroups, groups.size(), groups.data()));
}

std::string ErrnoText(int err) {
    char buf[128];
    return strerror_r(err, buf, sizeof buf);
}

}  // namespace

UserIdentity UserIdentity::Of(const LogonToken& token) {
    return UserIdentity{token.Uid(), token.Gid(), token.Groups()};
}

FileIdentity::FileIdentity(const UserIdentity& user) {
    savedFsuid_ = CurrentFsuid();
    savedFsgid_ = CurrentFsgid();
    int n = getgroups(0, nullptr);
    if (n < 0) {
        error_ = "getgroups: " + ErrnoText(errno);
        return;
    }
    savedGroups_.resize(static_cast<size_t>(n));
    n = getgroups(n, savedGroups_.data());
    if (n < 0) {
        error_ = "getgroups: " + ErrnoText(errno);
        return;
    }
    savedGroups_.resize(static_cast<size_t>(n));

    // The uid goes last and comes back first (Restore), so the groups and
    // the gid always change while the thread is still the server for files.
    if (user.groups != savedGroups_) {
        if (SetThreadGroups(user.groups) != 0) {
            error_ = "setgroups: " + ErrnoText(errno);
            return;
        }
        groupsChanged_ = true;
    }
    setfsgid(user.gid);
    fsgidChanged_ = true;
    if (CurrentFsgid() != user.gid) {
        error_ = "setfsgid: " + ErrnoText(EPERM);
        Restore();
        return;
    }
    setfsuid(user.uid);
    fsuidChanged_ = true;
    if (CurrentFsuid() != user.uid) {
        error_ = "setfsuid: " + ErrnoText(EPERM);
        Restore();
        return;
    }
    ok_ = true;
}

FileIdentity::~FileIdentity() {
    Restore();
}

void FileIdentity::Restore() {
    if (fsuidChanged_) setfsuid(savedFsuid_);
    if (fsgidChanged_) setfsgid(savedFsgid_);
    if (groupsChanged_) SetThreadGroups(savedGroups_);
    fsuidChanged_ = fsgidChanged_ = groupsChanged_ = false;
}

}  // namespace qv
