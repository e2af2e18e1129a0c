/*
 * Parses the helper's command line into a port and a shell command, rebuilds such a line from
 * argv, and decodes the hex link secret. Each parser returns nothing on any malformed input rather
 * than a partial result.
 */
#include "cmdterm/CommandLine.h"

namespace qv {

std::optional<HelperCommand> ParseCommandLine(std::string_view line) {
    size_t portStart;
    // The character after the closing quote is skipped without being checked. When nothing follows
    // the quote, or the port has no space after it, the parse fails.
    if (!line.empty() && line[0] == '"') {
        size_t close = line.find('"', 1);
        // The port starts after the character that follows the closing quote.
        if (close == std::string_view::npos || close + 2 > line.size()) return std::nullopt;
        portStart = close + 2;
    } else {
        size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        portStart = space + 1;
    }
    size_t portEnd = line.find(' ', portStart);
    if (portEnd == std::string_view::npos) return std::nullopt;
    std::string_view portText = line.substr(portStart, portEnd - portStart);
    // Five digits at most keeps the sum well inside 32 bits before the range check: "70000" passes
    // here and fails below.
    if (portText.empty() || portText.size() > 5) return std::nullopt;
    uint32_t port = 0;
    for (char c : portText) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    HelperCommand command;
    command.port = static_cast<uint16_t>(port);
    command.shellCommand = std::string(line.substr(portEnd + 1));
    return command;
}

std::string JoinArguments(int argc, const char* const* argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        std::string_view word = argv[i] ? argv[i] : "";
        if (i > 0) line += ' ';
        // Only the program path is quoted; later words are joined as they are, and a null entry
        // becomes an empty word.
        if (i == 0 && word.find(' ') != std::string_view::npos) {
            line += '"';
            line += word;
            line += '"';
        } else {
            line += word;
        }
    }
    return line;
}

std::optional<std::array<uint8_t, consolelink::kSecretBytes>> DecodeLinkSecret(
    std::string_view hex) {
    if (hex.size() != 2 * consolelink::kSecretBytes) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::array<uint8_t, consolelink::kSecretBytes> secret{};
    for (size_t i = 0; i < secret.size(); ++i) {
        int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // High nibble first, in either case: "a5" and "A5" both give 0xA5.
        secret[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return secret;
}

}  // namespace qv
