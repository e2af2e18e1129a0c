/*
 * Root-only tests for FileIdentity, a guard that makes the calling thread use a user's uid, gid
 * and supplementary groups for file access while it lives. The fixture creates a test user and
 * three files, readable only by that user, only by root, or only through kExtraGroup. The first
 * test reads fsuid, fsgid and groups through helpers and compares what the guarded thread and an
 * untouched thread can open or create. It also checks that everything returns to root when the
 * guard ends. The second test removes capabilities from a worker thread so the switch fails, then
 * checks the reported error and that nothing changed.
 */
#include "platform/FileIdentity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "tests/unit/platform/TestUser.h"

namespace qv {
namespace {

// setfsuid always returns the previous fsuid; -1 is no valid id, so the call changes nothing and
// only reads the current value.
uid_t Fsuid() {
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}
gid_t Fsgid() {
    return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
}

std::vector<gid_t> ThreadGroups() {
    // getgroups(0, nullptr) only returns the count; the second call fills the vector, and the
    // resize keeps just the entries it wrote.
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    return groups;
}

bool CanRead(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

struct Owner {
    uid_t uid;
    gid_t gid;
};

Owner Create(const std::string& path) {
    // O_EXCL makes an existing path fail, so a result always describes a file this call created;
    // on failure both ids are -1.
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    struct stat st {};
    // A new file's owner comes from the creating thread's fsuid and fsgid, which is what the tests
    // compare.
    fstat(fd, &st);
    close(fd);
    return {st.st_uid, st.st_gid};
}

void MakeFile(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    std::ofstream(path) << "data";
    // An ASSERT in a void helper only returns from the helper; the failure is still recorded for
    // the test.
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

class FileIdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "switching identity needs root";
        user_ = std::make_unique<test::TestUser>();
        ASSERT_TRUE(user_->Created());
        // Lets the test user create files in the directory as well as root.
        chmod(dir_.Path().c_str(), 0777);
        userOnly_ = dir_.File("user-only");
        rootOnly_ = dir_.File("root-only");
        groupOnly_ = dir_.File("group-only");
        MakeFile(userOnly_, user_->Uid(), user_->Gid(), 0600);
        MakeFile(rootOnly_, 0, 0, 0600);
        // Mode 0040 grants read only to the owning group, so whether the user can read it depends
        // on the groups the guard sets.
        MakeFile(groupOnly_, 0, kExtraGroup, 0040);
    }

    static constexpr gid_t kExtraGroup = 4242;
    std::unique_ptr<test::TestUser> user_;
    test::TempDir dir_;
    std::string userOnly_, rootOnly_, groupOnly_;
};

TEST_F(FileIdentityTest, FilesAreAccessedAndCreatedAsTheUserWhileTheGuardLives) {
    const std::vector<gid_t> rootGroups = ThreadGroups();
    struct Case {
        const char* name;
        std::vector<gid_t> groups;
        bool readsGroupFile;
    };
    const Case cases[] = {
        {"with the extra group", {user_->Gid(), kExtraGroup}, true},
        {"without it", {user_->Gid()}, false},
        {"no supplementary groups", {}, false},
    };
    // Suffix that keeps file names unique per case, since Create fails on an existing path.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string inside = dir_.File("inside" + std::to_string(n));
        std::string outside = dir_.File("outside" + std::to_string(n++));
        std::promise<void> go;
        bool otherReadsRootFile = false;
        Owner otherOwner{};
        // Started before the guard and held on the promise, so it shows the identity of a thread
        // that existed before the switch.
        std::thread other([&, started = go.get_future()]() mutable {
            started.wait();
            otherReadsRootFile = CanRead(rootOnly_);
            otherOwner = Create(outside);
        });
        {
            FileIdentity guard(UserIdentity{user_->Uid(), user_->Gid(), c.groups});
            // The thread is released and joined before FAIL returns from the test, because
            // destroying a joinable std::thread terminates the program.
            if (!guard.Ok()) {
                go.set_value();
                other.join();
                FAIL() << guard.Error();
            }
            EXPECT_EQ(Fsuid(), user_->Uid());
            EXPECT_EQ(Fsgid(), user_->Gid());
            EXPECT_TRUE(CanRead(userOnly_));
            // As the user, root's 0600 file cannot be opened, even though the process runs as
            // root.
            EXPECT_FALSE(CanRead(rootOnly_));
            EXPECT_EQ(CanRead(groupOnly_), c.readsGroupFile);
            Owner owner = Create(inside);
            EXPECT_EQ(owner.uid, user_->Uid());
            EXPECT_EQ(owner.gid, user_->Gid());

            // Threads that existed before stay root meanwhile. (A thread
            // started inside the guard would inherit the user's identity.)
            go.set_value();
            other.join();
            EXPECT_TRUE(otherReadsRootFile);
            EXPECT_EQ(otherOwner.uid, 0u);
            EXPECT_EQ(otherOwner.gid, 0u);
        }
        // After the guard's destructor, the thread's fsuid, fsgid and supplementary groups are
        // root's again.
        EXPECT_EQ(Fsuid(), 0u);
        EXPECT_EQ(Fsgid(), 0u);
        EXPECT_EQ(ThreadGroups(), rootGroups);
        EXPECT_TRUE(CanRead(rootOnly_));
        EXPECT_EQ(Create(dir_.File("after" + std::to_string(n))).uid, 0u);
    }
}

// Takes capabilities out of the calling thread's effective set; capabilities
// are per thread, so this stands in for a server that is not root.
bool DropThreadCapabilities(std::initializer_list<int> caps) {
    // Version 3 with pid 0 addresses the calling thread and uses two data words, which cover
    // capabilities 0 to 63.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // Capability n is bit n % 32 of word n / 32; only the effective set is cleared, and the
    // permitted set stays.
    for (int cap : caps) data[cap / 32].effective &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(FileIdentityTest, RefusedSwitchIsReportedAndChangesNothing) {
    struct Case {
        const char* name;
        std::initializer_list<int> dropped;
        std::string error;
    };
    const Case cases[] = {
        {"no CAP_SETGID", {CAP_SETGID}, "setgroups: Operation not permitted"},
        // Groups and gid change, then the uid fails: both are undone.
        {"no CAP_SETUID", {CAP_SETUID}, "setfsuid: Operation not permitted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool dropped = false, ok = true, readsRootFile = false;
        std::string error;
        // Starts at 1 so that a value of 0 can only come from the worker.
        uid_t fsuid = 1;
        gid_t fsgid = 1;
        std::vector<gid_t> before, after;
        // A thread of its own: the capabilities go with it.
        std::thread worker([&] {
            dropped = DropThreadCapabilities(c.dropped);
            before = ThreadGroups();
            {
                FileIdentity guard(UserIdentity{user_->Uid(), user_->Gid(), {kExtraGroup}});
                ok = guard.Ok();
                error = guard.Error();
                fsuid = Fsuid();
                fsgid = Fsgid();
                after = ThreadGroups();
                readsRootFile = CanRead(rootOnly_);
            }
        });
        worker.join();
        ASSERT_TRUE(dropped);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(fsuid, 0u);
        EXPECT_EQ(fsgid, 0u);
        // Compared with the worker's own before-list, taken on the thread whose capabilities were
        // dropped.
        EXPECT_EQ(after, before);
        EXPECT_TRUE(readsRootFile) << "the thread is still the server";
    }
}

}  // namespace
}  // namespace qv
