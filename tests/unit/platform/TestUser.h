// A throwaway system account for tests that switch identity (root only),
// removed again when the object goes, also when the test failed. Also a
// private temporary directory and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

class TestUser {
  public:
    TestUser() {
        static std::atomic<int> counter{0};
        name_ = "qvtest" + std::to_string(getpid()) + "x" + std::to_string(counter++);
        RemoveStale();
        if (Run("useradd -M -s /bin/sh " + name_) != 0) {
            ADD_FAILURE() << "useradd " << name_ << " failed";
            return;
        }
        passwd* pw = getpwnam(name_.c_str());
        if (!pw) {
            ADD_FAILURE() << "no passwd entry for " << name_;
            return;
        }
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        home_ = pw->pw_dir;
        created_ = true;
    }
    // Also after a failed useradd, which may have left the account half made.
    ~TestUser() { Run("userdel " + name_ + " >/dev/null 2>&1"); }
    TestUser(const TestUser&) = delete;
    TestUser& operator=(const TestUser&) = delete;

    bool Created() const { return created_; }
    const std::string& Name() const { return name_; }
    uid_t Uid() const { return uid_; }
    gid_t Gid() const { return gid_; }
    const std::string& Home() const { return home_; }

    bool SetPassword(const std::string& password) const {
        return Run("echo '" + name_ + ":" + password + "' | chpasswd") == 0;
    }

  private:
    // Accounts of earlier test programs that crashed before their clean-up:
    // their names hold the pid of a process that no longer runs.
    static void RemoveStale() {
        std::vector<std::string> stale;
        setpwent();
        while (passwd* pw = getpwent()) {
            std::string name = pw->pw_name;
            if (name.rfind("qvtest", 0) != 0) continue;
            long pid = std::strtol(name.c_str() + 6, nullptr, 10);
            if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                stale.push_back(name);
        }
        endpwent();
        for (const std::string& name : stale) Run("userdel " + name + " >/dev/null 2>&1");
    }

    static int Run(const std::string& command) { return std::system(command.c_str()); }

    std::string name_, home_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool created_ = false;
};

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qv-platform-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // No "/" at the end.
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace qv::test
