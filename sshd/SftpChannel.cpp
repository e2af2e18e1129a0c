/*
 * Serves the SFTP subsystem of a channel. OnReceive cuts the client's byte stream into
 * length-prefixed requests, Dispatch routes each one by type to a handler, and the handler answers
 * with a single reply that is built in a Reply and framed by SendReply. Client paths are joined
 * onto the user's home directory and must stay inside it. The server's optional event callbacks
 * can veto listings, transfers, deletes, directory creation and renames, and file system calls run
 * while an AsAccount for the owner is alive. Open files are kept in openFiles_ under generated
 * handle strings, while only one directory search is kept, in search_, under a fixed handle.
 */
#include "sshd/SftpChannel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/FileIdentity.h"
#include "platform/LogonToken.h"
#include "sshd/AsAccount.h"
#include "sshd/CSSHUser.h"
#include "sshd/CqenSSHDCom.h"
#include "sshd/SftpPath.h"

namespace qv {

namespace {

// Request and reply type numbers. Dispatch switches on the request types; the handlers emit the
// reply types.
enum : uint8_t {
    FXP_INIT = 1,
    FXP_VERSION = 2,
    FXP_OPEN = 3,
    FXP_CLOSE = 4,
    FXP_READ = 5,
    FXP_WRITE = 6,
    FXP_LSTAT = 7,
    FXP_FSTAT = 8,
    FXP_SETSTAT = 9,
    FXP_FSETSTAT = 10,
    FXP_OPENDIR = 11,
    FXP_READDIR = 12,
    FXP_REMOVE = 13,
    FXP_MKDIR = 14,
    FXP_RMDIR = 15,
    FXP_REALPATH = 16,
    FXP_STAT = 17,
    FXP_RENAME = 18,
    FXP_STATUS = 101,
    FXP_HANDLE = 102,
    FXP_DATA = 103,
    FXP_NAME = 104,
    FXP_ATTRS = 105,
};

// Status codes sent in status replies. They also index kStatusText.
enum : uint32_t {
    FX_OK = 0,
    FX_EOF = 1,
    FX_NO_SUCH_FILE = 2,
    FX_PERMISSION_DENIED = 3,
    FX_FAILURE = 4,
    FX_BAD_MESSAGE = 5,
    FX_OP_UNSUPPORTED = 8,
};

// Open flags from an open request. Open reads only write, create, exclusive and truncate; it never
// checks read or append.
enum : uint32_t {
    PF_READ = 0x1,
    PF_WRITE = 0x2,
    PF_APPEND = 0x4,
    PF_CREAT = 0x8,
    PF_TRUNC = 0x10,
    PF_EXCL = 0x20,
};

// Attribute flag bits. PutAttrs always sets all four, and SetStat reads only the fields whose bits
// the client set.
constexpr uint32_t ATTR_SIZE = 0x1, ATTR_UIDGID = 0x2, ATTR_PERMISSIONS = 0x4, ATTR_ACMODTIME = 0x8;

// Text indexed by status code. Index 9 covers any code above 8.
const char* const kStatusText[] = {
    "Success",     "End of file",   "No such file",    "Permission denied",     "Failure",
    "Bad message", "No connection", "Connection lost", "Operation unsupported", "Unknown error"};
// The one handle name for the directory search. Because there is a single search_, a second
// open-directory request replaces the first.
constexpr const char* kDirHandle = "OpenDirHandle";
// File handles are this prefix plus a counter, for example the first handle ends in "0" and the
// next in "1".
constexpr const char* kFilePrefix = "qenSftpFileHandle";

// Event numbers for Ask().
enum { kListDir, kDownload, kUpload, kRemoveDir, kDeleteFile, kMakeDir };

// ENOENT, ENOTDIR and ENAMETOOLONG map to "no such file" and EEXIST to "bad message". Every other
// errno, EISDIR and ENOSPC included, becomes "permission denied".
uint32_t ErrnoToStatus(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
            return FX_NO_SUCH_FILE;
        case EEXIST:
            return FX_BAD_MESSAGE;
        default:
            return FX_PERMISSION_DENIED;
    }
}

// Writes a 64-bit value big-endian as two 32-bit words, high word first.
void PutUint64(PacketBuffer& b, uint64_t v) {
    b.PutInt(static_cast<uint32_t>(v >> 32));
    b.PutInt(static_cast<uint32_t>(v));
}

// The high word is read in its own statement so that it is consumed first. Two GetInt calls inside
// one expression would be evaluated in an unspecified order.
uint64_t GetUint64(PacketBuffer& b) {
    uint64_t hi = b.GetInt();
    return (hi << 32) | b.GetInt();
}

struct FileTimes {
    uint64_t size = 0;
    bool directory = false;
    bool readOnly = false;
    uint32_t created = 0;  // birth time where the file system keeps it, else change time
    uint32_t modified = 0;
};

// Sizes and times come from statx. Seconds are cut to 32 bits because the attribute fields are
// 32-bit.
FileTimes TimesOf(const struct statx& st) {
    FileTimes t;
    t.size = st.stx_size;
    t.directory = S_ISDIR(st.stx_mode);
    t.readOnly = (st.stx_mode & S_IWUSR) == 0;
    // A file system that does not report birth time leaves STATX_BTIME clear in stx_mask, so the
    // change time is used instead.
    t.created = static_cast<uint32_t>((st.stx_mask & STATX_BTIME) ? st.stx_btime.tv_sec
                                                                  : st.stx_ctime.tv_sec);
    t.modified = static_cast<uint32_t>(st.stx_mtime.tv_sec);
    return t;
}

// The uid and gid are always sent as 0. The creation-or-change time goes in the access-time slot
// wherever callers pass t.created.
void PutAttrs(PacketBuffer& b, uint64_t size, uint32_t permissions, uint32_t atime,
              uint32_t mtime) {
    b.PutInt(ATTR_SIZE | ATTR_UIDGID | ATTR_PERMISSIONS | ATTR_ACMODTIME);
    PutUint64(b, size);
    b.PutInt(0);
    b.PutInt(0);
    b.PutInt(permissions);
    b.PutInt(atime);
    b.PutInt(mtime);
}

// "-rw-rw-rw    1     root     root     1234 Feb 3 09:05 name".
std::string LongName(const std::string& name, const FileTimes& t) {
    std::string s = t.directory ? "d" : "-";
    s += t.readOnly ? "r--r--r--" : "rw-rw-rw";
    s += "   1";
    s += "     root";
    s += "     root";
    s += ' ';
    char size[32];
    // Only the low 32 bits of the size are shown. A size printed with fewer than 8 digits is
    // reprinted right-aligned in 9 columns, so 1234 becomes "     1234".
    uint32_t low = static_cast<uint32_t>(t.size);
    if (std::snprintf(size, sizeof size, "%u", low) < 8)
        std::snprintf(size, sizeof size, "%9u", low);
    s += size;
    s += ' ';
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t when = t.modified;
    struct tm local {};
    localtime_r(&when, &local);
    char date[32];
    std::snprintf(date, sizeof date, "%s %d %02d:%02d", kMonths[local.tm_mon % 12], local.tm_mday,
                  local.tm_hour, local.tm_min);
    s += date;
    s += ' ';
    s += name;
    return s;
}

// Uses flags 0, so symbolic links are followed. A relative path is taken from the process's
// working directory.
int StatxPath(const std::string& path, struct statx* st) {
    return statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, st);
}

}  // namespace

// The first four bytes are a length placeholder that SendReply overwrites, followed by the reply
// type byte.
struct CSSH2ChannelSftp::Reply {
    PacketBuffer b;
    explicit Reply(uint8_t type) {
        b.PutInt(0);
        b.PutByte(type);
    }
};

CSSH2ChannelSftp::CSSH2ChannelSftp(CSSHUser* o) : CSSH2Channel(o) {}

// Releases any directory search and every file descriptor still held under a handle.
CSSH2ChannelSftp::~CSSH2ChannelSftp() {
    CloseSearch();
    for (auto& [handle, fd] : openFiles_) ::close(fd);
}

// Safe to call twice, because search_ is reset to null.
void CSSH2ChannelSftp::CloseSearch() {
    if (search_) closedir(search_);
    search_ = nullptr;
}

// The big-endian length excludes the four length bytes themselves. A reply holding a type byte and
// an id, for example, gets a length of 5.
void CSSH2ChannelSftp::SendReply(Reply& r) {
    uint32_t len = r.b.Length() - 4;
    uint8_t* p = r.b.Data();
    p[0] = static_cast<uint8_t>(len >> 24);
    p[1] = static_cast<uint8_t>(len >> 16);
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    owner->SendChannelData(r.b.Data(), r.b.Length(), remoteId);
}

// Status replies carry the request id, followed by the code.
void CSSH2ChannelSftp::Status(uint32_t id, uint32_t code) {
    Reply r(FXP_STATUS);
    r.b.PutInt(id);
    r.b.PutInt(code);
    // Clients that negotiated version 3 also get a message and an empty language tag. Older
    // clients get only the code.
    if (version_ >= 3) {
        r.b.PutCString(kStatusText[code > 8 ? 9 : code]);
        r.b.PutCString("");
    }
    SendReply(r);
}

void CSSH2ChannelSftp::ErrnoStatus(uint32_t id, int error) {
    Status(id, ErrnoToStatus(error));
}

// A request may arrive over several calls. missing_ counts the bytes still owed to payload_, and
// when it reaches 0 the request is complete and is dispatched.
void CSSH2ChannelSftp::OnReceive() {
    while (!input.Empty()) {
        if (missing_ == 0) {
            // Waits until the 4-byte length, the type byte and at least one more byte have
            // arrived.
            if (input.Length() < 6) return;
            payload_.Clear();
            packetLength_ = input.GetInt();
            packetType_ = input.GetByte();
            if (packetLength_ == 0 || packetLength_ > kMaxPacket) {
                // No request is this long or empty: the stream cannot be
                // followed any further, so the subsystem ends.
                input.Clear();
                if (!closeSent) {
                    closeSent = true;
                    owner->SendChannelClose(remoteId);
                }
                return;
            }
            // The length counts the type byte, so a length of 9 leaves 8 payload bytes to collect.
            missing_ = packetLength_ - 1;
        }
        // Takes no more than the current request needs, so any bytes of the next request stay in
        // input for the next loop.
        uint32_t take = std::min(missing_, input.Length());
        payload_.PutBytes(input.Data(), take);
        input.Consume(take);
        missing_ -= take;
        if (missing_ == 0) Dispatch();
    }
}

// On failure the permission-denied status has already been sent, so callers just return.
std::optional<std::string> CSSH2ChannelSftp::Resolve(uint32_t id, std::string_view clientPath) {
    const std::string& home = owner->HomeDirectory();
    std::optional<std::string> local = JoinSftpPath(home, clientPath);
    if (!local || !InsideHome(home, *local)) {
        Status(id, FX_PERMISSION_DENIED);
        return std::nullopt;
    }
    return local;
}

// Allowed unless a registered callback sets allow to 0. With no server, no events or no handler
// for the event, the request always proceeds.
bool CSSH2ChannelSftp::Ask(int event, uint32_t id, const std::string& remote, std::string& local) {
    CqenSSHDCom* server = owner->Server();
    int allow = 1;
    if (server && server->Events()) {
        const SSHDEvents& e = *server->Events();
        const SSHDEvents::SftpEvent* fn = nullptr;
        switch (event) {
            case kListDir:
                fn = &e.OnSftpListDir;
                break;
            case kDownload:
                fn = &e.OnSftpDownloadFile;
                break;
            case kUpload:
                fn = &e.OnSftpUploadFile;
                break;
            case kRemoveDir:
                fn = &e.OnSftpRemoveDir;
                break;
            case kDeleteFile:
                fn = &e.OnSftpDeleteFile;
                break;
            case kMakeDir:
                fn = &e.OnSftpMakeDir;
                break;
            default:
                break;
        }
        if (fn && *fn) (*fn)(*server, *owner, remote, local, allow);
    }
    if (allow == 0) Status(id, FX_PERMISSION_DENIED);
    return allow != 0;
}

// The handle must contain the prefix and match an open entry exactly. Otherwise -1 is returned,
// and callers answer with end of file.
int CSSH2ChannelSftp::FileFor(std::string_view handle) const {
    if (handle.find(kFilePrefix) == std::string_view::npos) return -1;
    auto it = openFiles_.find(std::string(handle));
    return it == openFiles_.end() ? -1 : it->second;
}

// ResetStatus clears any failed-read state, so each request's Ok() checks reflect only its own
// fields.
void CSSH2ChannelSftp::Dispatch() {
    PacketBuffer& in = payload_;
    in.ResetStatus();
    // The init request has no request id. The version is the client's, capped at 3.
    if (packetType_ == FXP_INIT) {
        uint32_t client = in.GetInt();
        version_ = std::min<uint32_t>(3, client);
        Reply r(FXP_VERSION);
        r.b.PutInt(version_);
        SendReply(r);
        return;
    }
    uint32_t id = in.GetInt();
    switch (packetType_) {
        case FXP_OPEN:
            Open(id);
            break;
        case FXP_CLOSE:
            Close(id);
            break;
        case FXP_READ:
            Read(id);
            break;
        case FXP_WRITE:
            Write(id);
            break;
        // Both are served by Stat, which follows links.
        case FXP_LSTAT:
        case FXP_STAT:
            Stat(id);
            break;
        case FXP_FSTAT:
            FStat(id);
            break;
        case FXP_SETSTAT:
            SetStat(id, false);
            break;
        case FXP_FSETSTAT:
            SetStat(id, true);
            break;
        case FXP_OPENDIR:
            OpenDir(id);
            break;
        case FXP_READDIR:
            ReadDir(id);
            break;
        case FXP_REMOVE:
        case FXP_MKDIR:
        case FXP_RMDIR:
            PathRequest(id, packetType_);
            break;
        case FXP_REALPATH:
            RealPath(id);
            break;
        case FXP_RENAME:
            Rename(id);
            break;
        default:
            Status(id, FX_OP_UNSUPPORTED);
            break;
    }
}

// The file is opened under the owner's account only after the path stays inside home and the event
// callback allows the upload or download.
void CSSH2ChannelSftp::Open(uint32_t id) {
    std::string remote(payload_.GetStringView());
    uint32_t pflags = payload_.GetInt();
    if (!payload_.Ok()) return Status(id, FX_BAD_MESSAGE);
    std::optional<std::string> local = Resolve(id, remote);
    if (!local) return;
    const bool write = pflags & PF_WRITE;
    if (!Ask(write ? kUpload : kDownload, id, remote, *local)) return;

    // O_NONBLOCK keeps the open itself from waiting, for example on a FIFO. It is cleared again
    // once the file proves to be regular or a directory.
    int flags = (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = -1;
    {
        AsAccount as(*owner);
        if (!as.Ok()) return Status(id, FX_PERMISSION_DENIED);
        // Without create the file must already exist. Exclusive create fails if the file exists.
        // Truncate first empties an existing file and creates it only when that open fails. Plain
        // create opens or makes the file.
        if (!(pflags & PF_CREAT)) {
            fd = ::open(local->c_str(), flags);
        } else if (pflags & PF_EXCL) {
            fd = ::open(local->c_str(), flags | O_CREAT | O_EXCL, 0666);
        } else if (pflags & PF_TRUNC) {
            fd = ::open(local->c_str(), flags | O_TRUNC);
            if (fd < 0) fd = ::open(local->c_str(), flags | O_CREAT | O_EXCL, 0666);
        } else {
            fd = ::open(local->c_str(), flags | O_CREAT, 0666);
        }
    }
    if (fd < 0) return ErrnoStatus(id, errno);
    struct stat st {};
    // A failed fstat leaves st zeroed, which is neither regular nor a directory, so the file is
    // refused just below.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && write) {
        ::close(fd);
        return ErrnoStatus(id, EISDIR);
    }
    // Reads and writes of an open file must not stall the server thread
    // (a FIFO named by a client, for one): such a file is refused.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Status(id, FX_PERMISSION_DENIED);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The counter only grows, so a closed handle's name is never handed out again on this channel.
    std::string handle = kFilePrefix + std::to_string(handleCounter_++);
    openFiles_[handle] = fd;
    Reply r(FXP_HANDLE);
    r.b.PutInt(id);
    r.b.PutString(handle);
    SendReply(r);
}

// Unknown handles are still answered with success.
void CSSH2ChannelSftp::Close(uint32_t id) {
    std::string handle(payload_.GetStringView());
    if (!payload_.Ok()) return Status(id, FX_BAD_MESSAGE);
    if (handle == kDirHandle) {
        CloseSearch();
    } else if (auto it = openFiles_.find(handle); it != openFiles_.end()) {
        ::close(it->second);
        openFiles_.erase(it);
    }
    Status(id, FX_OK);
}

// The read length is capped at kMaxRead. A short read sends only the bytes read, and a read at or
// past the end gives end of file.
void CSSH2ChannelSftp::Read(uint32_t id) {
    std::string_view handle = payload_.GetStringView();
    uint64_t offset = GetUint64(payload_);
    uint32_t length = payload_.GetInt();
    if (!payload_.Ok()) return Status(id, FX_BAD_MESSAGE);
    int fd = FileFor(handle);
    if (fd < 0) return Status(id, FX_EOF);
    std::string data(std::min(length, kMaxRead), '\0');
    ssize_t n = pread(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) return ErrnoStatus(id, errno);
    if (n == 0) return Status(id, FX_EOF);
    Reply r(FXP_DATA);
    r.b.PutInt(id);
    r.b.PutString(data.data(), static_cast<size_t>(n));
    SendReply(r);
}

// Keeps writing until every byte lands, advancing the offset by what each pwrite took.
void CSSH2ChannelSftp::Write(uint32_t id) {
    std::string_view handle = payload_.GetStringView();
    uint64_t offset = GetUint64(payload_);
    std::string_view data = payload_.GetStringView();
    if (!payload_.Ok()) return Status(id, FX_BAD_MESSAGE);
    int fd = FileFor(handle);
    if (fd < 0) return Status(id, FX_EOF);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t w =
            pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR) continue;
        // A write that stores nothing is reported as ENOSPC, which ErrnoToStatus turns into
        // permission denied.
        if (w <= 0) return ErrnoStatus(id, w < 0 ? errno : ENOSPC);
        done += static_cast<size_t>(w);
    }
    Status(id, FX_OK);
}

// Directories report a size of 8 and a fixed permission word, and other files their real size with
// another fixed word. In both, the access-time slot carries the created time.
void CSSH2ChannelSftp::Stat(uint32_t id) {
    std::string remote(payload_.GetStringView());
    if (!payload_.Ok()) return Status(id, FX_BAD_MESSAGE);
    std::optional<std::string> local = Resolve(id, remote);
    if (!local) return;
    struct statx st {};
    int r;
    {
        AsAccount as(*owner);
        if (!as.Ok()) return Status(id, FX_PERMISSION_DENIED);
        r = StatxPath(*local, &st);
    }
    if (r != 0) return ErrnoStatus(id, errno);
    FileTimes t = TimesOf(st);
    Reply reply(FXP_ATTRS);
    reply.b.PutInt(id);
    if (t.directory)
        PutAttrs(reply.b, 8, 0x41FF, t.created, t.modified);
    else
        PutAttrs(reply.b, t.size, 0x81FF, t.created, t.modified);
    SendReply(reply);
}

// AT_EMPTY_PATH with an empty path makes statx describe the descriptor itself. The reply always
// uses the file permission word, even when the handle is for a directory.
void CSSH2ChannelSftp::FStat(uint32_t id) {
    std::string_view handle = payload_.GetStringView();
    if (!payload_.Ok()) return Status(id, FX_BAD_MESSAGE);
    int fd = FileFor(handle);
    if (fd < 0) return Status(id, FX_EOF);
    struct statx st {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
        return ErrnoStatus(id, errno);
    FileTimes t = TimesOf(st);
    Reply reply(FXP_ATTRS);
    reply.b.PutInt(id);
    PutAttrs(reply.b, t.size, 0x81FF, t.created, t.modified);
    SendReply(reply);
}

// The target is tried as an open file handle first and then as a path. The byHandle flag is not
// used for that choice.
void CSSH2ChannelSftp::SetStat(uint32_t id, bool /*byHandle*/) {
    std::string target(payload_.GetStringView());
    uint32_t flags = payload_.GetInt();
    if (!payload_.Ok()) return Status(id, FX_BAD_MESSAGE);
    uint64_t size = 0;
    uint32_t atime = 0, mtime = 0;
    if (flags & ATTR_SIZE) size = GetUint64(payload_);
    // Owner and permission fields are read only to move past them; they are never applied.
    if (flags & ATTR_UIDGID) {
        payload_.GetInt();
        payload_.GetInt();
    }
    if (flags & ATTR_PERMISSIONS) payload_.GetInt();
    if (flags & ATTR_ACMODTIME) {
        atime = payload_.GetInt();
        mtime = payload_.GetInt();
    }
    if (!payload_.Ok()) return Status(id, FX_BAD_MESSAGE);

    // For an open handle only the size is applied, by truncating or extending the file. Times are
    // ignored.
    if (int fd = FileFor(target); fd >= 0) {
        if ((flags & ATTR_SIZE) && ftruncate(fd, static_cast<off_t>(size)) != 0)
            return ErrnoStatus(id, errno);
        return Status(id, FX_OK);
    }
    std::optional<std::string> local = Resolve(id, target);
    if (!local) return;
    AsAccount as(*owner);
    if (!as.Ok()) return Status(id, FX_PERMISSION_DENIED);
    int fd = ::open(local->c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // When the path cannot be opened for writing, a directory for example, success is reported
        // if it exists at all. Trailing slashes are stripped first, except for a lone "/".
        std::string probe = *local;
        while (probe.size() > 1 && probe.back() == '/') probe.pop_back();
        return Status(id, access(probe.c_str(), F_OK) == 0 ? FX_OK : FX_NO_SUCH_FILE);
    }
    if ((flags & ATTR_SIZE) && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        int e = errno;
        ::close(fd);
        return ErrnoStatus(id, e);
    }
    if (flags & ATTR_ACMODTIME) {
        struct timespec times[2] = {{static_cast<time_t>(atime), 0},
                                    {static_cast<time_t>(mtime), 0}};
        futimens(fd, times);
    }
    ::close(fd);
    Status(id, FX_OK);
}

// Opening a directory drops any earlier search, so only the newest listing can be read. An opendir
// failure is answered with "bad message".
void CSSH2ChannelSftp::OpenDir(uint32_t id) {
    std::string remote(payload_.GetStringView());
    if (!payload_.Ok()) return Status(id, FX_BAD_MESSAGE);
    std::optional<std::string> local = Resolve(id, remote);
    if (!local) return;
    if (!Ask(kListDir, id, remote, *local)) return;
    CloseSearch();
    {
        AsAccount as(*owner);
        if (!as.Ok()) return Status(id, FX_PERMISSION_DENIED);
        search_ = opendir(local->c_str());
    }
    if (!search_) return Status(id, FX_BAD_MESSAGE);
    searchPath_ = *local;
    Reply r(FXP_HANDLE);
    r.b.PutInt(id);
    r.b.PutCString(kDirHandle);
    SendReply(r);
}

// Sends at most kEntriesPerReply entries per reply. Each entry is checked without following links,
// and one whose statx fails is listed with size 0 as a writable non-directory.
void CSSH2ChannelSftp::ReadDir(uint32_t id) {
    std::string_view handle = payload_.GetStringView();
    if (!payload_.Ok()) return Status(id, FX_BAD_MESSAGE);
    // A wrong handle or a finished search also discards the search, so the client must open the
    // directory again.
    if (handle != kDirHandle || !search_) {
        CloseSearch();
        return Status(id, FX_EOF);
    }
    Reply r(FXP_NAME);
    r.b.PutInt(id);
    r.b.PutInt(0);  // count, filled in below
    uint32_t count = 0;
    {
        AsAccount as(*owner);
        if (!as.Ok()) return Status(id, FX_PERMISSION_DENIED);
        while (count < kEntriesPerReply) {
            errno = 0;
            struct dirent* e = readdir(search_);
            // At the end of the directory the search is closed. The entries gathered so far are
            // still sent, and the next read gets end of file.
            if (!e) {
                CloseSearch();
                break;
            }
            std::string name = e->d_name;
            struct statx st {};
            FileTimes t;
            std::string full = searchPath_ + (searchPath_.back() == '/' ? "" : "/") + name;
            if (statx(AT_FDCWD, full.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME,
                      &st) == 0)
                t = TimesOf(st);
            r.b.PutString(name);
            r.b.PutString(LongName(name, t));
            uint32_t permissions = (t.readOnly ? 0x124 : 0x1B6) | (t.directory ? 0x4000 : 0);
            PutAttrs(r.b, t.size, permissions, t.created, t.modified);
            ++count;
        }
    }
    if (count == 0) return Status(id, FX_EOF);
    // The count sits after the 4 length bytes, 1 type byte and 4 id bytes, at offset 9.
    uint8_t* p = r.b.Data() + 9;
    p[0] = static_cast<uint8_t>(count >> 24);
    p[1] = static_cast<uint8_t>(count >> 16);
    p[2] = static_cast<uint8_t>(count >> 8);
    p[3] = static_cast<uint8_t>(count);
    SendReply(r);
}

// Remove, mkdir and rmdir share the path check and the veto step; only the file system call
// differs.
void CSSH2ChannelSftp::PathRequest(uint32_t id, int type) {
    std::string remote(payload_.GetStringView());
    if (!payload_.Ok()) return Status(id, FX_BAD_MESSAGE);
    std::optional<std::string> local = Resolve(id, remote);
    if (!local) return;
    int event = type == FXP_REMOVE ? kDeleteFile : type == FXP_MKDIR ? kMakeDir : kRemoveDir;
    if (!Ask(event, id, remote, *local)) return;
    int r;
    {
        AsAccount as(*owner);
        if (!as.Ok()) return Status(id, FX_PERMISSION_DENIED);
        if (type == FXP_REMOVE)
            r = unlink(local->c_str());
        else if (type == FXP_MKDIR)
            r = mkdir(local->c_str(), 0777);
        else
            r = rmdir(local->c_str());
    }
    if (r != 0) return ErrnoStatus(id, errno);
    Status(id, FX_OK);
}

// Answers only with a directory. The joined path is resolved to its canonical form, and ClientView
// maps it back to a client path. Files, missing paths and failures all give "no such file".
void CSSH2ChannelSftp::RealPath(uint32_t id) {
    std::string remote(payload_.GetStringView());
    if (!payload_.Ok()) return Status(id, FX_BAD_MESSAGE);
    // An empty path asks for the current directory, so a client starting a session learns where it
    // is.
    if (remote.empty()) remote = ".";
    const std::string& home = owner->HomeDirectory();
    std::optional<std::string> local = JoinSftpPath(home, remote);
    if (!local) return Status(id, FX_NO_SUCH_FILE);
    char canonical[PATH_MAX];
    struct stat st {};
    bool found;
    {
        AsAccount as(*owner);
        found = as.Ok() && realpath(local->c_str(), canonical) && stat(canonical, &st) == 0 &&
                S_ISDIR(st.st_mode);
    }
    if (!found) return Status(id, FX_NO_SUCH_FILE);
    std::string answer = ClientView(home, canonical);
    Reply r(FXP_NAME);
    r.b.PutInt(id);
    r.b.PutInt(1);
    r.b.PutString(answer);
    r.b.PutString(answer);
    r.b.PutInt(0);
    SendReply(r);
}

// Both paths are checked before the callback. The callback sees the client paths with a leading
// slash, so "a/b" becomes "/a/b".
void CSSH2ChannelSftp::Rename(uint32_t id) {
    std::string oldRemote(payload_.GetStringView());
    std::string newRemote(payload_.GetStringView());
    if (!payload_.Ok()) return Status(id, FX_BAD_MESSAGE);
    std::optional<std::string> oldLocal = Resolve(id, oldRemote);
    if (!oldLocal) return;
    if (!Resolve(id, newRemote)) return;
    std::string oldShown = oldRemote.starts_with("/") ? oldRemote : "/" + oldRemote;
    std::string newShown = newRemote.starts_with("/") ? newRemote : "/" + newRemote;
    int allow = 1;
    CqenSSHDCom* server = owner->Server();
    if (server && server->Events() && server->Events()->OnSftpRename)
        server->Events()->OnSftpRename(*server, *owner, oldShown, *oldLocal, newShown, allow);
    if (allow == 0) return Status(id, FX_PERMISSION_DENIED);
    // The destination is resolved again from its slash-prefixed form, and that result is what the
    // rename uses.
    std::optional<std::string> newLocal = Resolve(id, newShown);
    if (!newLocal) return;
    int r;
    {
        AsAccount as(*owner);
        if (!as.Ok()) return Status(id, FX_PERMISSION_DENIED);
        // Never over an existing file, as a move never replaces one.
        r = renameat2(AT_FDCWD, oldLocal->c_str(), AT_FDCWD, newLocal->c_str(), RENAME_NOREPLACE);
    }
    if (r != 0) return ErrnoStatus(id, errno);
    Status(id, FX_OK);
}

}  // namespace qv
