// A private temporary directory for one test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qv::test {

// The folder is created when the object is constructed and deleted, with everything in it, when
// the object is destroyed.
class TempDir {
  public:
    // mkdtemp replaces the trailing XXXXXX inside pattern's buffer, so pattern holds the created
    // path afterwards. If it fails, the test is marked failed but construction still finishes,
    // using the unchanged pattern.
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qv-service-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern + "/";
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when the folder is gone or
        // cannot be removed.
        std::filesystem::remove_all(path_, ec);
    }
    // Copying is deleted so that only one destructor removes a given folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Ends in "/".
    const std::string& Path() const { return path_; }
    // No separator is added here; the name is appended directly, which works because path_ ends in
    // "/".
    std::string File(const std::string& name) const { return path_ + name; }

    void Write(const std::string& name, const std::string& bytes) const {
        // trunc drops any earlier contents, and binary keeps bytes such as "\r\n" unchanged.
        std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(File(name), std::ios::binary);
        // Reads the whole file. A file that cannot be opened yields an empty string, because the
        // stream then supplies no characters.
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

  private:
    std::string path_;
};

}  // namespace qv::test
