// The life of qenCmdTerm once its command line and secret are known: connect
// the console link, run the shell on an 80 x 25 pseudo-terminal, mirror the
// screen to the server and the server's keys to the shell. One thread; one
// poll() over the link, the pty, a 100 ms timer and the shell's pidfd.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "cmdterm/LinkProtocol.h"

namespace qv {

struct ConsoleHostOptions {
    uint16_t port = 0;
    std::string shellCommand;
    std::array<uint8_t, consolelink::kSecretBytes> secret{};
    // The shell command line is run as `<shellPath> -c <command line>`.
    std::string shellPath = "/bin/sh";
};

// Returns the process exit code: the shell's exit status (128 + signal when a
// signal ended it) when the shell ends; 0 when the server dropped the link,
// sent stop, or sent us SIGHUP or SIGTERM (the shell's process group then
// gets SIGHUP, and SIGKILL after a grace); 255 when the link cannot be set up, the shell command is
// empty, or the pty or the shell could not be started (reported to the server, which then drops the
// link).
int RunConsoleHost(const ConsoleHostOptions& options);

}  // namespace qv
