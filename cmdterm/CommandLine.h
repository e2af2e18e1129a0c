// The helper's command line and link secret, parsed before anything is
// connected or started: a fault here ends the program with -1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmdterm/LinkProtocol.h"

namespace qv {

struct HelperCommand {
    uint16_t port = 0;
    // Everything after the space behind the port, unchanged; may be empty.
    std::string shellCommand;
};

// "<program path> <port> <shell command line>". The path may be in double
// quotes; the port is a decimal number from 1 to 65535. Nothing when the
// path's end or the space after the port is missing, or the port is not such
// a number.
std::optional<HelperCommand> ParseCommandLine(std::string_view line);

// The command line the arguments stand for: the words joined with single
// spaces, the program path quoted when it holds a space. So both
// `qenCmdTerm 4711 "bash -l"` and `qenCmdTerm 4711 bash -l` mean shell
// command line "bash -l".
std::string JoinArguments(int argc, const char* const* argv);

// 32 hex digits -> the 16 bytes of the link secret; nothing for any other text.
std::optional<std::array<uint8_t, consolelink::kSecretBytes>> DecodeLinkSecret(
    std::string_view hex);

}  // namespace qv
