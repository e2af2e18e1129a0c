// Helpers shared by the crypto unit tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/PacketBuffer.h"

namespace qv::test {

std::vector<uint8_t> Unhex(std::string_view hex);
std::string Hex(const uint8_t* p, size_t n);
inline std::string Hex(const std::vector<uint8_t>& v) {
    return Hex(v.data(), v.size());
}
std::string Hex(const PacketBuffer& b);

// A file of tests/data/crypto.
std::string DataFile(std::string_view name);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view contents, unsigned mode = 0600);

// A private temporary directory, removed with its files at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// Runs a shell command; returns its exit status and its standard output.
int Run(const std::string& command, std::string* output = nullptr);
// True when an executable of that name is on PATH (or the path exists).
bool HaveProgram(const std::string& program);
// Debian's interpreter with python3-paramiko, when present.
bool HaveParamiko();

}  // namespace qv::test
