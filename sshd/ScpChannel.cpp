/*
 * Serves one scp transfer on a channel, with no child process. The constructor reads the -t or -f
 * option and the target path. A sink acknowledges first; OnReceive then cycles through SinkHeader
 * parsing a file line, SinkData writing exactly the announced byte count, and the client's end
 * byte after each file. A source waits for the client's first zero byte; SourceStart opens the
 * file and sends its header, and SourceData sends it in chunks as the channel's output drains,
 * resumed by OnWindowOpened. Every path is confined to the home directory and put to the
 * application's upload or download event first.
 */
#include "sshd/ScpChannel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/FileIdentity.h"
#include "platform/LogonToken.h"
#include "sshd/AsAccount.h"
#include "sshd/CSSHUser.h"
#include "sshd/CqenSSHDCom.h"
#include "sshd/SftpPath.h"

namespace qv {

namespace {

constexpr const char* kDenied = "scp: Permission denied.\r\n";
constexpr uint8_t SSH_MSG_CHANNEL_EXTENDED_DATA = 95;

std::string OpenFailed(const std::string& path) {
    return "scp: Failed to open file " + path + ".\r\n";
}

// The local path of a remote path inside the home directory, or nullopt.
std::optional<std::string> Confined(const CSSHUser& owner, const std::string& remote) {
    std::optional<std::string> local = JoinSftpPath(owner.HomeDirectory(), remote);
    if (!local || !InsideHome(owner.HomeDirectory(), *local)) return std::nullopt;
    return local;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
    // stat'ed counts as not a directory.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

CSSH2ChannelSCP::CSSH2ChannelSCP(CSSHUser* o, const std::string& arguments) : CSSH2Channel(o) {
    CqenSSHDCom* server = o->Server();
    // Options are read as two-character pairs, and unknown ones are skipped. The first word not
    // starting with '-' ends parsing and becomes the target, running to the end of the text.
    // Example: "-t -d /tmp/x y" sets sink_ with target "/tmp/x y".
    size_t i = 0;
    while (i < arguments.size()) {
        char ch = arguments[i];
        if (ch == ' ') {
            ++i;
        } else if (ch == '-' && i + 1 < arguments.size()) {
            char option = arguments[i + 1];
            if (option == 't') {
                sink_ = true;
                if (server) server->Trace("SCP -t I am receiving\r\n");
            } else if (option == 'f') {
                source_ = true;
                if (server) server->Trace("SCP -f I am sending\r\n");
            }
            i += 2;
        } else {
            target_ = arguments.substr(i);
            break;
        }
    }
    // Given both -t and -f, the channel only receives.
    if (sink_) source_ = false;
}

CSSH2ChannelSCP::~CSSH2ChannelSCP() {
    CloseFile();
}

// Resets fd_ so a second call does nothing.
void CSSH2ChannelSCP::CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// A single zero byte on the channel is scp's acknowledgement.
void CSSH2ChannelSCP::SendAck() {
    const uint8_t zero = 0;
    owner->SendChannelData(&zero, 1, remoteId);
}

// Extended data of type 1 carries text for the client's stderr; nothing is sent when the
// connection has no socket.
void CSSH2ChannelSCP::SendStderr(const std::string& text) {
    PacketLayer& p = owner->Packets();
    if (!owner->GetSocket()) return;
    p.BeginPacket(SSH_MSG_CHANNEL_EXTENDED_DATA);
    p.Out().PutInt(remoteId);
    p.Out().PutInt(1);
    p.Out().PutString(text);
    p.SendPacket(*owner->GetSocket());
}

// Clears both modes so OnReceive ignores further input, then sends exit-status before close;
// closeSent records the close.
void CSSH2ChannelSCP::End(int code) {
    source_ = sink_ = false;
    owner->SendExitStatus(code, remoteId);
    closeSent = true;
    owner->SendChannelClose(remoteId);
}

// Closes any open file before reporting, so a failed transfer holds no descriptor.
void CSSH2ChannelSCP::Fail(const std::string& text) {
    CloseFile();
    SendStderr(text);
    End(-1);
}

void CSSH2ChannelSCP::Start() {
    // A source sends nothing until the client's first zero byte.
    if (sink_) SendAck();
}

// Each pass of the sink loop handles one state: an open file takes data, a finished file takes its
// end byte, otherwise a header line is parsed or bytes are skipped.
void CSSH2ChannelSCP::OnReceive() {
    if (sink_) {
        while (sink_ && !input.Empty()) {
            if (fd_ >= 0) {
                SinkData();
            } else if (fileDone_) {
                // The client's end-of-file byte: a zero lets another file
                // follow; anything else ends what is pending.
                fileDone_ = false;
                if (input.GetByte() != 0) input.Clear();
                expectHeader_ = true;
            } else if (expectHeader_) {
                // A pass that consumed nothing and still expects a header means no complete line
                // has arrived; returning avoids spinning on the same bytes.
                size_t before = input.Length();
                SinkHeader();
                if (input.Length() == before && expectHeader_) return;  // no whole line yet
            } else {
                // After a line that was no header: wait for a zero byte.
                if (input.GetByte() == 0) expectHeader_ = true;
            }
        }
    } else if (source_) {
        switch (sourceStep_) {
            case SourceStep::kStart:
                // The client's first byte starts the transfer.
                if (!input.Empty()) SourceStart();
                break;
            case SourceStep::kHeaderSent:
                if (input.Empty()) return;
                if (input.GetByte() != 0) return End(1);  // the client refused the file
                sourceStep_ = SourceStep::kSending;
                // File data begins right after the client accepts the header.
                SourceData();
                break;
            case SourceStep::kSending:
                SourceData();
                break;
            case SourceStep::kDataSent:
                // The client's acknowledgement of the whole file: only now may
                // the channel end, or a client still writing it would find
                // the connection gone.
                if (input.Empty()) return;
                // Anything after the final acknowledgement is dropped; EOF goes out before
                // exit-status and close.
                input.Clear();
                source_ = false;
                owner->SendChannelEof(remoteId);
                End(0);
                break;
        }
    }
}

// Parses one control line of the form "C<mode> <size> <name>"; the mode field is read past and
// never applied.
void CSSH2ChannelSCP::SinkHeader() {
    char* raw = input.GetLine();
    if (!raw) return;
    std::string line = raw;
    expectHeader_ = false;
    // An empty line leaves expectHeader_ false, so bytes are skipped until a zero byte.
    if (line.empty()) return;
    if (line[0] == 'T') {
        // Times of a file that follows (scp -p): acknowledged, not applied.
        expectHeader_ = true;
        SendAck();
        return;
    }
    if (line[0] == 'D' || line[0] == 'E') {
        // Directories (scp -r) are not served.
        return Fail(kDenied);
    }
    // Example: "C0644 1024 notes.txt" yields size text "1024" and name "notes.txt"; repeated
    // spaces between fields are skipped.
    size_t space = line.find(' ');
    if (space == std::string::npos) return;  // waits for a zero byte
    size_t sizeStart = line.find_first_not_of(' ', space);
    if (sizeStart == std::string::npos) return;
    size_t sizeEnd = line.find(' ', sizeStart);
    std::string sizeText = line.substr(sizeStart, sizeEnd - sizeStart);
    char* end = nullptr;
    errno = 0;
    // Rejects an empty or non-numeric size and one too large for unsigned long long. A leading
    // minus is refused separately because strtoull would negate it into a huge value.
    unsigned long long size = std::strtoull(sizeText.c_str(), &end, 10);
    if (sizeText.empty() || *end != '\0' || errno == ERANGE || sizeText[0] == '-')
        return Fail(kDenied);
    size_t nameStart =
        sizeEnd == std::string::npos ? std::string::npos : line.find_first_not_of(' ', sizeEnd);
    // The name is the rest of the line, so it may contain spaces.
    std::string name = nameStart == std::string::npos ? "" : line.substr(nameStart);
    // A file name is one name: nothing that climbs or descends directories.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return Fail(kDenied);

    std::string remote;
    // With no target, the sent name is used relative to home. A target that is an existing
    // directory gets the name appended; any other target is the file itself. Example: directory
    // target "up" with name "a.txt" gives "up/a.txt".
    std::optional<std::string> targetLocal =
        target_.empty() ? std::nullopt : Confined(*owner, target_);
    if (target_.empty())
        remote = name;
    else if (targetLocal && IsDirectory(*targetLocal))
        remote = target_ + (target_.back() == '/' ? "" : "/") + name;
    else
        remote = target_;
    // The chosen path is confined again. If it is itself a directory, the single-component name is
    // added to the local path.
    std::optional<std::string> local = Confined(*owner, remote);
    if (!local) return Fail(kDenied);
    if (IsDirectory(*local)) *local += "/" + name;

    CqenSSHDCom* server = owner->Server();
    int allow = 1;
    // The application's upload event receives both paths and may set allow to 0 to refuse.
    if (server && server->Events() && server->Events()->OnSftpUploadFile)
        server->Events()->OnSftpUploadFile(*server, *owner, remote, *local, allow);
    if (allow == 0) return Fail(kDenied);
    {
        // The open happens within the scope of an AsAccount for the owner, which must report Ok
        // first.
        AsAccount as(*owner);
        if (!as.Ok()) return Fail(kDenied);
        // O_NONBLOCK keeps the open itself from waiting, for example on a FIFO. The fstat check
        // that follows accepts only a regular file, and the flag is then cleared so writes block
        // normally.
        fd_ = ::open(local->c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    }
    struct stat st {};
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) CloseFile();
    if (fd_ < 0) return Fail(OpenFailed(remote));
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    // The first acknowledgement accepts the header. For an empty file no data will arrive to reach
    // SinkData, so the file is finished here and acknowledged at once.
    fileSize_ = size;
    done_ = 0;
    SendAck();
    if (fileSize_ == 0) {
        CloseFile();
        fileDone_ = true;
        SendAck();
    }
}

// Writes at most the bytes still owed to the file and leaves anything beyond them in input for the
// end byte. After a failed write, the remaining file bytes are still consumed without writing,
// keeping the stream in step with the client.
void CSSH2ChannelSCP::SinkData() {
    bool failed = false;
    while (done_ < fileSize_ && !input.Empty()) {
        // Example: with 100 bytes owed and 150 buffered, 100 are written and 50 stay in input.
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(fileSize_ - done_, input.Length()));
        if (!failed) {
            ssize_t w = write(fd_, input.Data(), n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) failed = true;
            // After a short write, only the written count is consumed; the loop writes the rest on
            // its next pass.
            if (w > 0) n = static_cast<uint32_t>(w);
        }
        done_ += n;
        input.Consume(n);
    }
    // Reached when all announced bytes are written or a write failed; either way the file closes
    // and the client is acknowledged.
    if (done_ >= fileSize_ || failed) {
        CloseFile();
        fileDone_ = true;
        SendAck();
    }
}

// The client's first byte must be zero; any other value ends the channel with status 0.
void CSSH2ChannelSCP::SourceStart() {
    if (input.GetByte() != 0) return End(0);  // the client refused
    input.Clear();
    std::optional<std::string> local = Confined(*owner, target_);
    if (!local) return Fail(kDenied);
    CqenSSHDCom* server = owner->Server();
    int allow = 1;
    if (server && server->Events() && server->Events()->OnSftpDownloadFile)
        server->Events()->OnSftpDownloadFile(*server, *owner, target_, *local, allow);
    if (allow == 0) return Fail(kDenied);
    {
        AsAccount as(*owner);
        if (as.Ok()) fd_ = ::open(local->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    struct stat st {};
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) CloseFile();
    if (fd_ < 0) return Fail(OpenFailed(target_));
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    // Whenever fd_ is still open here, st was filled by the fstat above, so this is the size
    // announced in the header.
    fileSize_ = static_cast<uint64_t>(st.st_size);
    done_ = 0;
    // Only the last component after '/' or '\\' is announced as the name.
    size_t slash = target_.find_last_of("/\\");
    std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    // The mode is always announced as 0700, whatever the file's own mode.
    std::string header = "C0700 " + std::to_string(fileSize_) + " " + name + "\n";
    // From kHeaderSent on, the next byte received is taken as the client's answer to the header.
    sourceStep_ = SourceStep::kHeaderSent;
    owner->SendChannelData(reinterpret_cast<const uint8_t*>(header.data()), header.size(),
                           remoteId);
}

// Resumes only a source in the sending step that is not already inside SourceData, and only when
// output has room for a chunk.
void CSSH2ChannelSCP::OnWindowOpened() {
    if (source_ && sourceStep_ == SourceStep::kSending && !inSource_ &&
        output.Length() < kReadChunk)
        SourceData();
}

// Reads up to kReadChunk bytes at a time and hands each chunk to the channel. It stops when the
// file is done, when output holds a full chunk, or when SendChannelData refuses. inSource_ keeps a
// callback from the flush from starting a nested call.
void CSSH2ChannelSCP::SourceData() {
    inSource_ = true;
    // One buffer per call, reused for every read.
    std::string chunk(kReadChunk, '\0');
    while (done_ < fileSize_ && fd_ >= 0) {
        // The client's window decides the pace: nothing is read while the
        // channel's output still waits for it.
        if (output.Length() >= kReadChunk) break;
        ssize_t n = read(fd_, chunk.data(),
                         static_cast<size_t>(std::min<uint64_t>(kReadChunk, fileSize_ - done_)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The file shrank or cannot be read: the promised size cannot
            // be delivered.
            inSource_ = false;
            return Fail(OpenFailed(target_));
        }
        done_ += static_cast<uint64_t>(n);
        if (!owner->SendChannelData(reinterpret_cast<const uint8_t*>(chunk.data()),
                                    static_cast<size_t>(n), remoteId))
            break;
    }
    // The flush can call back into OnWindowOpened, which inSource_ turns away.
    owner->FlushChannels();
    // The final zero byte goes out only once every data byte has left output.
    if (done_ >= fileSize_ && output.Empty() && sourceStep_ == SourceStep::kSending) {
        // The step changes first: the acknowledgement flushes, which calls
        // back into this channel.
        sourceStep_ = SourceStep::kDataSent;
        CloseFile();
        SendAck();
    }
    inSource_ = false;
}

}  // namespace qv
