/*
 * Checks the command-line helpers. ParseCommandLine splits a line into path, port and shell
 * command, or refuses it. JoinArguments builds such a line from argv and quotes a path that
 * contains spaces. DecodeLinkSecret accepts exactly 32 hex digits and nothing else.
 */
#include "cmdterm/CommandLine.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv {
namespace {

// A line is accepted as a path, which may be quoted to hold spaces, then one space, a port of 1 to
// 65535 in plain digits, one space, and the rest kept verbatim as the shell command. The port is
// refused when it is 0, 65536, too large to fit, signed or mixed with letters.
TEST(CommandLine, ParsesPortAndShellOrRefuses) {
    struct Case {
        const char* line;
        bool ok;
        uint16_t port;
        const char* shell;
    } cases[] = {
        {"/opt/q/qenCmdTerm 4711 /bin/bash", true, 4711, "/bin/bash"},
        {"qenCmdTerm 1 bash -l -c \"x y\"", true, 1, "bash -l -c \"x y\""},
        {"\"/opt/my dir/qenCmdTerm\" 65535 sh", true, 65535, "sh"},
        {"qenCmdTerm 4711 ", true, 4711, ""},        // empty shell: refused later, after connecting
        {"qenCmdTerm 4711", false, 0, ""},           // no space after the port
        {"qenCmdTerm", false, 0, ""},                // no space after the path
        {"\"/opt/my dir/qenCmdTerm", false, 0, ""},  // unterminated quote
        {"\"/opt/q\"", false, 0, ""},                // nothing after the quote
        {"qenCmdTerm  sh", false, 0, ""},            // empty port
        {"qenCmdTerm 0 sh", false, 0, ""},
        {"qenCmdTerm 65536 sh", false, 0, ""},
        {"qenCmdTerm 99999999999 sh", false, 0, ""},
        {"qenCmdTerm 47x1 sh", false, 0, ""},
        {"qenCmdTerm -1 sh", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto parsed = ParseCommandLine(c.line);
        // A refused line gives an empty optional.
        ASSERT_EQ(parsed.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(parsed->port, c.port);
        EXPECT_EQ(parsed->shellCommand, c.shell);
    }
}

TEST(CommandLine, ArgumentsJoinIntoTheCommandLine) {
    struct Case {
        std::vector<const char*> argv;
        const char* line;
    } cases[] = {
        {{"/b/qenCmdTerm", "4711", "bash -l"}, "/b/qenCmdTerm 4711 bash -l"},
        {{"/b/qenCmdTerm", "4711", "bash", "-l"}, "/b/qenCmdTerm 4711 bash -l"},
        {{"/my dir/qenCmdTerm", "4711", "sh"}, "\"/my dir/qenCmdTerm\" 4711 sh"},
        {{"/b/qenCmdTerm", "4711"}, "/b/qenCmdTerm 4711"},
    };
    for (const Case& c : cases) {
        // The arguments after the port are joined with single spaces, so "bash","-l" and "bash -l"
        // give the same line. In these cases only the path is quoted.
        std::string line = JoinArguments(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(line, c.line);
    }
    const char* quoted[] = {"/my dir/qenCmdTerm", "4711", "sh -i"};
    // The joined line parses back to the same port and shell command, even with a quoted path.
    auto parsed = ParseCommandLine(JoinArguments(3, quoted));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->port, 4711);
    EXPECT_EQ(parsed->shellCommand, "sh -i");
}

TEST(CommandLine, LinkSecretIsExactly32HexDigits) {
    auto secret = DecodeLinkSecret("00112233445566778899aabbccddeeff");
    ASSERT_TRUE(secret);
    // For this input, byte i is 0x11 times i.
    for (size_t i = 0; i < secret->size(); ++i) EXPECT_EQ((*secret)[i], 0x11 * i);
    EXPECT_TRUE(DecodeLinkSecret("0123456789ABCDEF0123456789abcdef"));
    // Refused inputs are the empty string, 31 digits, 33 digits, a non-hex letter, an embedded
    // space, and a 0x prefix. Uppercase digits are accepted, as shown above.
    for (const char* bad :
         {"", "00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeff0",
          "00112233445566778899aabbccddeefg", "0011223344556677 899aabbccddeeff",
          "0x112233445566778899aabbccddeeff"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(DecodeLinkSecret(bad));
    }
}

}  // namespace
}  // namespace qv
