/*
 * Shared helpers for the crypto tests: hex conversion, paths to fixture files, whole-file reading
 * and writing, a temporary directory that removes itself, and a shell-command runner used to
 * detect optional tools such as Python with paramiko. A global gtest environment is registered
 * during static initialisation. It binds the built-in crypto library and initialises it before any
 * test runs, so every test in the program starts from that state.
 */
#include "CryptoTestUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "crypto/CryptoTable.h"

namespace qv::test {

// Pairs hex digits into bytes and skips every other character, so "0a 0B" gives {0x0a, 0x0b}. A
// trailing unpaired digit is dropped, because high is still set when the loop ends.
std::vector<uint8_t> Unhex(std::string_view hex) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;  // spaces and separators
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High nibble first and lowercase, so 0xAB becomes "ab".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string Hex(const PacketBuffer& b) {
    return Hex(b.Data(), b.Length());
}

std::string DataFile(std::string_view name) {
    // QV_TEST_DATA must be defined at compile time as the root of the test data.
    return std::string(QV_TEST_DATA) + "/crypto/" + std::string(name);
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened yields an empty string rather than an error, which is why
    // callers check for emptiness.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, std::string_view contents, unsigned mode) {
    {
        // The inner scope closes and flushes the file before its mode is set and before the
        // function returns.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    }
    ::chmod(path.c_str(), mode);
}

TempDir::TempDir() {
    // mkdtemp rewrites the XXXXXX inside the buffer it is given, which is why the pattern's own
    // storage is passed and then kept as the path.
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-crypto-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int Run(const std::string& command, std::string* output) {
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = ::pclose(p);
    if (output) *output = text;
    // A process ended by a signal reports -1, the same as a popen failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const std::string& program) {
    // command -v also succeeds for a path, a shell builtin or a function.
    return Run("command -v " + program + " >/dev/null 2>&1") == 0;
}

bool HaveParamiko() {
    return ::access("/usr/bin/python3", X_OK) == 0 &&
           Run("/usr/bin/python3 -c 'import paramiko' >/dev/null 2>&1") == 0;
}

namespace {

// Every test process binds the built-in library and initialises it once, as
// the service does at start.
class CryptoEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Binding comes before initialisation, the same order the Binding tests restore in their
        // TearDown.
        ASSERT_EQ(BindCryptoProvider(nullptr), 0);
        InitCryptoLibrary();
    }
};

// Registration runs during static initialisation and gtest takes ownership of the object; the
// pointer exists only to give the call a place to run.
const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new CryptoEnvironment);

}  // namespace

}  // namespace qv::test
