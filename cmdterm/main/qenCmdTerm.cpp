// qenCmdTerm <port> <shell command line>
//
// The console host helper: runs the shell command line on an 80 x 25
// pseudo-terminal and mirrors its screen over the console link to the server
// listening on 127.0.0.1:<port>. The link secret comes in QV_LINK_SECRET.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "cmdterm/CommandLine.h"
#include "cmdterm/ConsoleHost.h"
#include "wire/PacketBuffer.h"

int main(int argc, char** argv) {
    // Take the secret out of the environment at once: the shell must not
    // inherit it, and wiping the original also hides it from
    // /proc/<pid>/environ.
    std::string secretText;
    if (char* value = getenv(qv::consolelink::kSecretVariable)) {
        secretText = value;
        qv::SecureWipe(value, strlen(value));
    }
    unsetenv(qv::consolelink::kSecretVariable);

    auto command = qv::ParseCommandLine(qv::JoinArguments(argc, argv));
    auto secret = qv::DecodeLinkSecret(secretText);
    qv::SecureWipe(secretText.data(), secretText.size());
    if (!command || !secret) return -1;

    qv::ConsoleHostOptions options;
    options.port = command->port;
    options.shellCommand = command->shellCommand;
    options.secret = *secret;
    int code = qv::RunConsoleHost(options);
    qv::SecureWipe(options.secret.data(), options.secret.size());
    return code;
}
