// A bare SSH server object for integration tests of the transport: loads host
// key files, listens on 127.0.0.1, prints its port and every event on stdout,
// and runs until it gets SIGTERM or its stdin closes.
//
//   qv-testserver [--port N] [--cipher N] [--trace FILE] [--idle S] [--engine N]
//                 [--user NAME:PASSWORD] [--shell COMMAND] [--system-logon]
//                 [--late-system-logon] [--home DIR] KEYFILE...
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/CryptoTable.h"
#include "crypto/SSHKeyPair.h"
#include "net/EventLoop.h"
#include "sshd/CSSHUser.h"
#include "sshd/CqenSSHDCom.h"
#include "sshd/ErrorText.h"

using namespace qv;

namespace {

// Prints one line per call and flushes right away, so a parent reading stdout through a pipe sees
// each event as it happens. The format attribute lets the compiler check the arguments.
void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Port 0 lets the system choose the port, and the real one is printed after Start.
    int port = 0, cipher = 0, idle = 120, engine = 0;
    // --system-logon: every login is a system (PAM) logon, checked at login.
    // --late-system-logon: any password passes the login; the system logon
    // happens only when a process starts.
    bool systemLogon = false, lateSystemLogon = false;
    std::string trace, user, password, shell, home;
    std::vector<std::string> keys;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // next consumes the following argument, or gives "" when none is left. atoi then turns ""
        // into 0.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            port = std::atoi(next().c_str());
        else if (a == "--cipher")
            cipher = std::atoi(next().c_str());
        else if (a == "--trace")
            trace = next();
        else if (a == "--idle")
            idle = std::atoi(next().c_str());
        else if (a == "--engine")
            engine = std::atoi(next().c_str());
        else if (a == "--system-logon")
            systemLogon = true;
        else if (a == "--late-system-logon")
            lateSystemLogon = true;
        else if (a == "--home")
            home = next();
        else if (a == "--shell")
            shell = next();
        else if (a == "--user") {
            // The value is split at the first colon. "bob:a:b" gives user bob and password "a:b".
            // Without a colon, the whole value is the user name and the password is empty.
            std::string v = next();
            size_t colon = v.find(':');
            user = v.substr(0, colon);
            password = colon == std::string::npos ? "" : v.substr(colon + 1);
        } else
            keys.push_back(a);
    }

    InitCryptoLibrary();
    EventLoop loop;
    auto* server = new CqenSSHDCom;
    for (const auto& k : keys) {
        // Each key is loaded without a passphrase. The first key that fails to load stops the
        // program with exit code 1.
        int r = server->Keys()->Load(k, std::nullopt);
        if (r != 0) {
            Say("key %s: %s", k.c_str(), ErrorText(r).c_str());
            return 1;
        }
    }
    SSHDEvents events;
    events.OnConnecting = [](CqenSSHDCom&, CSSHUser& u, int&) {
        Say("connecting %s", u.RemoteAddress().c_str());
    };
    events.OnDisconnected = [](CqenSSHDCom&, CSSHUser& u) {
        Say("disconnected %d", u.DisconnectReason());
    };
    events.OnCryptoNegotiated = [](CqenSSHDCom&, CSSHUser& u, const std::string&,
                                   const std::string& client, const std::string& in,
                                   const std::string& out, const std::string& hostKey, int16_t&) {
        // The session id is written as two lowercase hex digits per byte. hex holds the two digits
        // plus the terminating NUL.
        std::string sid;
        char hex[3];
        for (uint8_t b : u.SessionId()) {
            std::snprintf(hex, sizeof hex, "%02x", b);
            sid += hex;
        }
        Say("negotiated %s %s %s %s session %s", client.c_str(), in.c_str(), out.c_str(),
            hostKey.c_str(), sid.c_str());
    };
    events.OnLoginPassword = [&](CqenSSHDCom&, CSSHUser& u, const std::string& login,
                                 const std::string& pass, int& allow) {
        // A login is accepted only when a --user was given and both the name and the password
        // match. --system-logon accepts everything and marks the login as a system logon.
        // --late-system-logon also accepts, and sets that mark later in OnServiceRequest.
        allow = !user.empty() && login == user && pass == password ? 1 : 0;
        if (systemLogon) {
            allow = 1;
            u.SetNTLogon(true);
        }
        if (lateSystemLogon) allow = 1;
        if (allow && !home.empty()) u.SetHomeDirectory(home);
        Say("login %s %s", login.c_str(), allow ? "accepted" : "refused");
    };
    // These lambdas capture locals of main by reference. That holds because the event table is
    // detached before main returns.
    events.OnServiceRequest = [&](CqenSSHDCom&, CSSHUser& u, int, int&, std::string&, int&) {
        if (lateSystemLogon) u.SetNTLogon(true);
    };
    events.OnServiceStart = [](CqenSSHDCom&, CSSHUser&, int channel, int type,
                               const std::string& name) {
        Say("service %d %d %s", channel, type, name.c_str());
    };
    server->SetEvents(&events);
    server->SetConsoleEngine(engine);
    if (!shell.empty()) server->SetShellCommand(shell);
    server->SetListenAddress("127.0.0.1");
    server->SetCipherChoice(cipher);
    server->SetIdleTimeout(static_cast<uint16_t>(idle));
    if (!trace.empty()) server->SetTraceFile(trace);
    int r = server->Start(std::to_string(port));
    if (r != 0) {
        Say("start: %s", ErrorText(r).c_str());
        return 1;
    }
    // Reports the bound port, which is needed when --port was 0 or absent.
    Say("listening %d", server->Port());

    // With SIGPIPE ignored, a write to a peer that has gone away fails with an error instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);
    loop.OnSignal(SIGTERM, [&] { loop.Stop(); });
    loop.OnSignal(SIGINT, [&] { loop.Stop(); });
    loop.Run();

    // Teardown runs in order: the events are detached, the server is released, and only then is
    // the crypto library cleaned up.
    server->SetEvents(nullptr);
    server->Release();
    CleanupCryptoLibrary();
    return 0;
}
