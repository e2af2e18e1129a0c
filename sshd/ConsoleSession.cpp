// Console engine 1 of a session: the shell runs under the console host helper
// (qenCmdTerm), which reaches this channel over a loopback link. The helper
// proves itself with the link secret first; then its screen rows become
// terminal output for the client and the client's keys become key messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "crypto/CryptoTable.h"
#include "sshd/CSSHUser.h"
#include "sshd/CqenSSHDCom.h"
#include "sshd/SessionChannel.h"

namespace qv {

namespace {

// Both message types start with a 12-byte header of three big-endian 32-bit words: the type, then
// for a report its sub-type and body length, and for a cursor message the column and row in their
// low 16 bits.
constexpr uint32_t kMessageReport = 74;
constexpr uint32_t kMessageCursor = 1026;
constexpr uint32_t kSubError = 0;
constexpr uint32_t kSubRows = 1;
// One record in a rows report is a 4-byte last-changed column and a 4-byte row number, then 80
// cells of 4 bytes, so 8 + 80 * 4 = 328 bytes.
constexpr size_t kRowRecord = 8 + RowRenderer::kColumns * RowRenderer::kCellBytes;
// No report of the helper comes near this: a larger one ends the link.
constexpr uint32_t kMaxReport = 1 << 20;
// After the link closes, the helper is polled every 10 ms. If it has not ended after 500 ticks,
// about five seconds, it is terminated.
constexpr int kCloseTimer = 1;
constexpr int kCloseTickMs = 10;
constexpr int kCloseTicksBeforeKill = 500;

// Reads four bytes as a big-endian value; the caller must already know four bytes are there. For
// example, 00 00 04 02 gives 1026.
uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// Returns false, and leaves no helper running, when there is no server or helper path, when the
// socket cannot be made, bound or put to listening, or when no random secret is available.
// Otherwise the result is whether StartProcess gave a process.
bool CSSH2ChannelSession::PrepareConsoleHost(const std::vector<std::string>& environment,
                                             const UserIdentity* identity,
                                             const std::string& directory) {
    CqenSSHDCom* server = owner->Server();
    if (!server || server->HelperPath().empty()) return false;
    link_ = std::make_unique<ConsoleLink>(this);
    int fd = link_->CreateSocket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // The zeroed port lets the kernel pick a free loopback port. getsockname then writes the
    // chosen port back into a, so it can be passed to the helper.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return false;
    link_->SelectEvents(FD_READ | FD_WRITE | FD_ACCEPT | FD_CLOSE);
    // Each session gets a fresh secret. The helper receives it in its environment and must send it
    // back as the first bytes on the link; OnConsoleReceive checks this.
    if (SystemRandomBytes(linkSecret_, sizeof linkSecret_) != 1) return false;

    // Each secret byte becomes two lowercase hex digits. Size 3 leaves room for the terminator,
    // and the last write ends the string in the final byte of hex.
    char hex[2 * kLinkSecretBytes + 1];
    for (size_t i = 0; i < kLinkSecretBytes; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", linkSecret_[i]);
    ProcessStartInfo info;
    info.program = server->HelperPath();
    // The helper's argument list is its own path, the loopback port in decimal, and then the shell
    // command it is to run.
    info.args = {info.program, std::to_string(ntohs(a.sin_port)), server->ShellCommand()};
    info.environment = environment;
    info.environment.push_back(std::string("QV_LINK_SECRET=") + hex);
    // The hex text, and below the environment entry, are overwritten once the start request no
    // longer needs them. From then on only linkSecret_ holds the secret, until it is verified.
    SecureWipe(hex, sizeof hex);
    info.identity = identity;
    info.workingDirectory = directory;
    std::string error;
    process_ = StartProcess(info, &error);
    SecureWipe(info.environment.back().data(), info.environment.back().size());
    return process_ != nullptr;
}

void CSSH2ChannelSession::OnConsoleAccept(int /*error*/) {
    if (!link_ || linkVerified_) return;
    int fd = accept4(link_->Handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // The one connection this link takes; the listening socket goes.
    link_->AttachHandle(fd);
    // FD_ACCEPT is dropped because only the helper's single connection is served.
    link_->SelectEvents(FD_READ | FD_WRITE | FD_CLOSE);
}

void CSSH2ChannelSession::OnConsoleReceive(int /*error*/) {
    if (!link_ || linkClosed_) return;
    // The client is far behind: the helper waits (its link fills) until the
    // client's window opens again.
    if (output.Length() >= kMaxQueued) return;
    // Reads at most 65535 bytes per event and appends them to consoleInput_. Bytes not yet parsed
    // stay there between events.
    uint8_t buffer[65535];
    int n = link_->Receive(buffer, sizeof buffer, 0);
    if (n <= 0) return;  // end of stream or error: the close event follows
    consoleInput_.PutBytes(buffer, static_cast<size_t>(n));
    // The secret may arrive split over several reads. Nothing is parsed until kLinkSecretBytes
    // bytes are buffered and compared with the stored secret.
    if (!linkVerified_) {
        if (consoleInput_.Length() < kLinkSecretBytes) return;
        if (!ConstantTimeEqual(consoleInput_.Data(), linkSecret_, kLinkSecretBytes)) {
            // Someone else reached the port first: nothing of the session
            // goes to it, and the session cannot start.
            Trace("SSH2ChannelSession::console link refused\r\n");
            link_->CloseSocket();
            linkClosed_ = true;
            consoleInput_.Clear();
            pendingKeys_.Clear();
            if (process_) process_->Terminate();
            owner->FailChannel(*this,
                               "Unable to execute command or shell on remote system: Failed to "
                               "Execute process.\r\n");
            return;
        }
        // On a match, the secret is dropped from the buffer and wiped from memory. Keys the client
        // typed before verification, held in pendingKeys_, are then sent to the helper.
        consoleInput_.Consume(kLinkSecretBytes);
        linkVerified_ = true;
        SecureWipe(linkSecret_, sizeof linkSecret_);
        if (!pendingKeys_.Empty()) link_->SendBytes(pendingKeys_.Data(), pendingKeys_.Length());
        pendingKeys_.Clear();
    }
    ConsoleMessages();
}

// Handles every complete message in consoleInput_. A partial message stays buffered for the next
// receive. The loop also stops as soon as the link is marked closed.
void CSSH2ChannelSession::ConsoleMessages() {
    CqenSSHDCom* server = owner->Server();
    while (consoleInput_.Length() >= 4 && !linkClosed_) {
        const uint8_t* p = consoleInput_.Data();
        const uint32_t avail = consoleInput_.Length();
        const uint32_t type = Be32(p);
        if (type == kMessageReport) {
            if (avail < 12) return;
            const uint32_t sub = Be32(p + 4);
            const uint32_t length = Be32(p + 8);
            // An oversized report closes the link and posts a close event, so OnConsoleClose runs
            // the normal exit path.
            if (length > kMaxReport) {
                link_->CloseSocket();
                linkClosed_ = true;
                link_->PostEvent(FD_CLOSE);
                return;
            }
            // avail is at least 12 here, so the subtraction cannot wrap. For example, avail 100
            // and length 90 leaves 88, which is less than 90, so the code waits for more data.
            if (avail - 12 < length) return;  // the rest is still on its way
            const uint8_t* body = p + 12;
            if (sub == kSubError) {
                const void* nul = std::memchr(body, 0, length);
                size_t textLength =
                    nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - body) : length;
                // The text is copied out before Consume, because body points into consoleInput_.
                std::string text(reinterpret_cast<const char*>(body), textLength);
                consoleInput_.Consume(12 + length);
                owner->FailChannel(*this, text);
                continue;
            }
            if (sub == kSubRows) {
                std::string rendered;
                // Only whole records are drawn. For example, length 700 gives records at offsets 0
                // and 328, and the 44 bytes left over are skipped along with the report. Rows of
                // 25 or more are ignored, and a last column above 79 is clamped to 79.
                for (uint32_t at = 0; at + kRowRecord <= length; at += kRowRecord) {
                    const uint32_t last = Be32(body + at);
                    const uint32_t row = Be32(body + at + 4);
                    if (row >= static_cast<uint32_t>(RowRenderer::kRows)) continue;
                    renderer_.Row(
                        static_cast<int>(row),
                        static_cast<int>(std::min<uint32_t>(last, RowRenderer::kColumns - 1)),
                        body + at + 8, rendered);
                }
                consoleInput_.Consume(12 + length);
                if (!rendered.empty())
                    owner->SendChannelData(reinterpret_cast<const uint8_t*>(rendered.data()),
                                           rendered.size(), remoteId);
                // Drawing moved the terminal cursor. Forgetting the last position forces the next
                // cursor message to be sent.
                lastCursorColumn_ = lastCursorRow_ = -1;
                continue;
            }
            // A report of any other sub-type is skipped whole, using its length.
            consoleInput_.Consume(12 + length);
            continue;
        }
        if (type == kMessageCursor) {
            if (avail < 12) return;
            // The low 16 bits are read as signed values and made 1-based for the terminal. For
            // example, column 4 and row 2 give ESC[3;5H.
            const int column = static_cast<int16_t>(Be32(p + 4) & 0xFFFF);
            const int row = static_cast<int16_t>(Be32(p + 8) & 0xFFFF);
            consoleInput_.Consume(12);
            if (server && server->ConsoleEngine() == 1 &&
                (column != lastCursorColumn_ || row != lastCursorRow_)) {
                char seq[32];
                int len = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row + 1, column + 1);
                lastCursorColumn_ = column;
                lastCursorRow_ = row;
                owner->SendChannelData(reinterpret_cast<const uint8_t*>(seq),
                                       static_cast<size_t>(len), remoteId);
            }
            continue;
        }
        // An unknown type is skipped one word at a time until a known type lines up.
        consoleInput_.Consume(4);  // a type this side does not know
    }
}

// Runs once per link. It closes the socket, starts the poll timer, and checks right away whether
// the helper has already ended.
void CSSH2ChannelSession::OnConsoleClose(int /*error*/) {
    if (!link_ || closeSeen_) return;
    closeSeen_ = true;
    linkClosed_ = true;
    link_->CloseSocket();
    // The helper ends right after closing its link; its exit code is the
    // session's exit status.
    closeTicks_ = 0;
    link_->StartTimer(kCloseTickMs, kCloseTimer);
    OnConsoleTimer(kCloseTimer);
}

// Once exitDue_ is set, further ticks do nothing. An ended helper gives its exit code. One still
// running after the last tick is terminated and reported as -1. The exit is reported now only if
// no output is queued; otherwise exitDue_ stays set for a later FinishConsole call.
void CSSH2ChannelSession::OnConsoleTimer(int /*id*/) {
    if (exitDue_) return;
    int code = -1;
    bool ended = !process_ || process_->Ended(&code);
    if (!ended && ++closeTicks_ < kCloseTicksBeforeKill) return;
    if (!ended) {
        process_->Terminate();
        code = -1;
    }
    link_->StopTimer(kCloseTimer);
    consoleExitCode_ = code;
    exitDue_ = true;
    if (output.Empty()) FinishConsole();
}

// Clearing exitDue_ first makes repeat calls do nothing. A disconnect reason is set only if none
// is recorded yet. The exit status and channel close are sent only while the connection has a
// socket and no close has been sent.
void CSSH2ChannelSession::FinishConsole() {
    if (!exitDue_) return;
    exitDue_ = false;
    owner->SetExitCode(consoleExitCode_);
    if (owner->DisconnectReason() == 0) owner->SetDisconnectReason(11);
    if (owner->GetSocket() && !closeSent) {
        owner->SendExitStatus(consoleExitCode_, remoteId);
        closeSent = true;
        owner->SendChannelClose(remoteId);
    }
}

}  // namespace qv
