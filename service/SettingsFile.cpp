/*
 * Loads and saves the server settings record and its user accounts, either as INI text or as a
 * fixed-layout binary image. One field table drives both INI writing and INI reading: each row
 * gives a section, a key, a kind and the byte offset and width of a field inside ServerSettings,
 * so both functions walk the record by raw offsets. LoadSettingsFile applies the defaults first,
 * then prefers the INI file and falls back to the binary file. SaveSettingsFile formats the data
 * in the chosen mode and hands the bytes to ReplaceFile, which writes a temporary file and renames
 * it over the target. Buffers that held file text or password digests are wiped after use.
 */
#include "service/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "service/ProgramDirectory.h"
#include "wire/PacketBuffer.h"

namespace qv {

namespace {

// Text and HostList fields are NUL-padded char arrays, and HostList values also pass through the
// CR/LF encoding; Int fields are 32-bit integers copied byte by byte.
enum class Kind { Text, Int, HostList };

// Offset and width locate the field's bytes inside ServerSettings, so every row must agree with
// the struct layout that offsetof reports.
struct IniField {
    const char* section;
    const char* key;
    Kind kind;
    size_t offset;
    size_t width;
};

// #field turns the member name into the INI key. Renaming a member therefore renames its key, and
// files written before the rename fall back to the default value for it.
#define QV_TEXT(section, field) \
    { section, #field, Kind::Text, offsetof(ServerSettings, field), sizeof(ServerSettings::field) }
// The width is fixed at four bytes, and both reading and writing copy exactly that many, so every
// field listed here must be an int32_t.
#define QV_INT(section, field) \
    { section, #field, Kind::Int, offsetof(ServerSettings, field), sizeof(int32_t) }

// Every key of the record, in the order written. Reading uses the same table;
// the read limit of a text key is its field width minus the terminator.
constexpr IniField kFields[] = {
    QV_TEXT("Telnet server", TelnetListenAddress),
    QV_INT("Telnet server", TelnetListenPort),
    QV_INT("Telnet server", TelnetMaxConnections),
    QV_INT("Telnet server", TelnetTimeout),
    QV_TEXT("Telnet server", TelnetBanner),
    QV_TEXT("Telnet server", TelnetCMD),
    QV_INT("Telnet server", TelnetRun),
    QV_INT("Telnet server", TelnetNewConsole),
    QV_TEXT("SSH server", SSHListenAddress),
    QV_INT("SSH server", SSHListenPort),
    QV_INT("SSH server", SSHMaxConnections),
    QV_INT("SSH server", SSHTimeout),
    QV_TEXT("SSH server", SSHBanner),
    QV_TEXT("SSH server", SSHCMD),
    QV_INT("SSH server", SSHRun),
    QV_INT("SSH server", SSHNewConsole),
    QV_INT("SSH server", SSHCiphers),
    QV_INT("SSH server", SSHMACs),
    QV_INT("SSH server", SSHPasswordAuth),
    QV_INT("SSH server", SSHPublickeyAuth),
    QV_TEXT("SSH server", SSHPublickeyPath),
    QV_TEXT("SSH server", RSAKeyPath),
    QV_TEXT("SSH server", DSAKeyPath),
    // Without its own key the ECDSA host key path was lost at every load.
    QV_TEXT("SSH server", ECDSAKeyPath),
    QV_INT("SSH tunneling", SSHLocalTunnel),
    QV_INT("SSH tunneling", SSHLocalTunnelOnly),
    QV_INT("SSH tunneling", SSHRemoteTunnel),
    QV_INT("SSH tunneling", SSHRemoteTunnelOnly),
    QV_TEXT("SFTP", SFTPHomePath),
    {"Access filtering", "HostRestrictions", Kind::HostList,
     offsetof(ServerSettings, HostRestrictions), sizeof(ServerSettings::HostRestrictions)},
    QV_INT("Access filtering", HostRestrictionsAllow),
    QV_INT("Logging", LogEvents),
    QV_TEXT("Logging", LogFilePath),
    QV_INT("Logging", LogResolveIP),
    QV_INT("Automatic updates", UpdateCheckOnStartup),
    QV_INT("Automatic updates", UpdateDontPrompt),
    QV_INT("Automatic updates", UpdateShowMessages),
    QV_INT("Automatic updates", UpdateLastMessageID),
};
#undef QV_TEXT
#undef QV_INT

constexpr const char* kUsersSection = "Users";
// The digest length comes from the record field, so DecodePasswordDigest's length check (2 * size
// + 2 characters) follows the field's size.
constexpr size_t kDigestSize = sizeof(UserRecord::PasswordDigest);

// Index 3 gives "User3"; reading and writing both count from 0.
std::string UserSection(size_t index) {
    return "User" + std::to_string(index);
}

// Returns -1 for any character that is not a hex digit, and DecodePasswordDigest treats that as a
// rejection.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Appends the least significant byte first, e.g. 0x01020304 gives the bytes 04 03 02 01.
void PutLe32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Closes a FILE when the scope ends.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Writes `bytes` to a new file beside `path` (owner read/write only) and
// renames it over `path`, so that a failed or partial write never destroys
// the existing settings.
bool ReplaceFile(const std::string& path, std::string_view bytes) {
    // mkostemp fills in the six X characters in place and creates the file beside the target with
    // owner-only read/write permission, so the rename stays within one directory.
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = true;
    size_t done = 0;
    // write may store fewer bytes than asked, so the loop continues from `done`; EINTR retries,
    // while an error or a zero-length write stops with failure.
    while (ok && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    // fsync and close each run even after an earlier failure, so the descriptor is always closed,
    // and the data reaches the disk before the new name appears.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
    // On any failure the temporary file is removed and the target keeps its previous contents.
    if (!ok) unlink(temp.c_str());
    return ok;
}

// Missing means the file could not be opened, Cut means the limit was reached with bytes left, and
// Complete means the whole file was read.
enum class ReadResult { Missing, Cut, Complete };

// Reads at most `limit` bytes of a file into `out`.
ReadResult ReadFileText(const std::string& path, size_t limit, std::string& out) {
    File f(std::fopen(path.c_str(), "rbe"));
    if (!f) return ReadResult::Missing;
    out.clear();
    char block[16384];
    bool atEnd = false;
    // Each fread asks for no more than the room left, so `out` never exceeds `limit`; a short read
    // marks the end.
    while (!atEnd && out.size() < limit) {
        size_t want = std::min(sizeof block, limit - out.size());
        size_t n = std::fread(block, 1, want, f.get());
        out.append(block, n);
        atEnd = n < want;
    }
    SecureWipe(block, sizeof block);
    // When the loop stopped exactly at the limit, one more fgetc tells the two cases apart. With
    // limit 10 and a 10-byte file the last fread fills its request, atEnd stays false and fgetc
    // sees EOF, giving Complete; an 11-byte file gives Cut.
    return atEnd || std::fgetc(f.get()) == EOF ? ReadResult::Complete : ReadResult::Cut;
}

// Clears the accounts first, so a file too short for its header leaves no accounts, while `s`
// keeps its defaults.
void ReadSettingsBinary(std::FILE* f, ServerSettings& s, CQuorvelUsers& users) {
    users.Clear();
    uint8_t word[4];
    if (std::fread(word, 1, 4, f) != 4) return;
    // word[3] is widened before the shift by 24 so that its top bit does not land in a signed int.
    uint32_t length = word[0] | word[1] << 8 | word[2] << 16 | uint32_t{word[3]} << 24;

    // A shorter block leaves the later fields at their defaults; whatever a
    // truncated file holds stays.
    size_t take = std::min<size_t>(length, kServerSettingsSize);
    // The record is overwritten byte for byte from the file image, so its layout must match the
    // layout the file was written with.
    std::fread(&s, 1, take, f);
    TerminateTextFields(s);
    // A longer block is skipped so that the user count is read at the right place, e.g. a length
    // of kServerSettingsSize + 12 seeks 12 bytes forward; if the seek fails, no accounts are
    // loaded.
    if (length > kServerSettingsSize &&
        std::fseek(f, static_cast<long>(length - kServerSettingsSize), SEEK_CUR) != 0) {
        return;
    }

    if (std::fread(word, 1, 4, f) != 4) return;
    uint32_t count = word[0] | word[1] << 8 | word[2] << 16 | uint32_t{word[3]} << 24;
    UserRecord record;
    // After the first short record the file is at its end: no later record
    // can be complete, so the count need not be walked through.
    for (uint32_t i = 0; i < count; ++i) {
        // Each record is read whole; a short read ends the loop, so only the complete records
        // before the cut become accounts.
        if (std::fread(&record, 1, sizeof record, f) != sizeof record) break;
        users.Append(CQuorvelUser(record));
    }
    // The scratch record last held a password digest, so it is wiped before returning.
    SecureWipe(&record, sizeof record);
}

}  // namespace

// Twenty 0x01 bytes give "01" twenty times with a sum of 20 = 0x14, so the text ends in "14"; only
// the low 8 bits of the sum are written.
std::string EncodePasswordDigest(const uint8_t (&digest)[20]) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(42);
    unsigned sum = 0;
    for (uint8_t b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
        sum += b;
    }
    out.push_back(kHex[(sum >> 4) & 0xF]);
    out.push_back(kHex[sum & 0xF]);
    return out;
}

// Decodes 21 digit pairs, the last being the check byte. A bad digit only clears ok and does not
// stop the loop. The check compares the low 8 bits of the byte sum with the last byte, e.g. a sum
// of 0x1F4 must match F4.
bool DecodePasswordDigest(std::string_view text, uint8_t (&digest)[20]) {
    if (text.size() != 2 * kDigestSize + 2) return false;
    uint8_t bytes[kDigestSize + 1];
    bool ok = true;
    for (size_t i = 0; i <= kDigestSize; ++i) {
        int hi = HexValue(text[2 * i]);
        int lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) ok = false;
        // With a bad digit, hi or lo is -1 and the stored byte is meaningless, but it is discarded
        // because ok is already false.
        bytes[i] = static_cast<uint8_t>((hi << 4 | lo) & 0xFF);
    }
    unsigned sum = 0;
    for (size_t i = 0; i < kDigestSize; ++i) sum += bytes[i];
    ok = ok && (sum & 0xFF) == bytes[kDigestSize];
    if (ok) std::memcpy(digest, bytes, kDigestSize);
    // The scratch bytes are wiped whether or not the text was accepted.
    SecureWipe(bytes, sizeof bytes);
    return ok;
}

// For example, "a\r\nb" becomes "a\/b".
std::string EncodeHostRestrictions(std::string_view list) {
    std::string out(list);
    for (char& c : out) {
        if (c == '\r')
            c = '\\';
        else if (c == '\n')
            c = '/';
    }
    return out;
}

std::string DecodeHostRestrictions(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\\')
            c = '\r';
        else if (c == '/')
            c = '\n';
    }
    return out;
}

// Opens a new section whenever the table's section name changes, so all rows of one section must
// stay adjacent in kFields or that section is written twice.
std::string FormatSettingsIni(const ServerSettings& s, const CQuorvelUsers& users) {
    const char* base = reinterpret_cast<const char*>(&s);
    IniWriter w;
    std::string_view section;
    for (const IniField& field : kFields) {
        if (section != field.section) {
            section = field.section;
            w.Section(section);
        }
        const char* at = base + field.offset;
        // strnlen bounds the text by the field width, so a field filled without a terminator is
        // still read only within its own bytes.
        std::string_view text(at, strnlen(at, field.width));
        switch (field.kind) {
            case Kind::Text:
                w.Key(field.key, text);
                break;
            case Kind::HostList:
                w.Key(field.key, EncodeHostRestrictions(text));
                break;
            case Kind::Int: {
                int32_t v;
                std::memcpy(&v, at, sizeof v);
                w.Key(field.key, v);
                break;
            }
        }
    }
    // Two accounts give UserCount 2 followed by the sections User0 and User1.
    w.Section(kUsersSection);
    w.Key("UserCount", static_cast<int32_t>(users.Count()));
    for (size_t i = 0; i < users.Count(); ++i) {
        const UserRecord& u = users.At(i)->Record();
        w.Section(UserSection(i));
        w.Key("Name", FieldText(u.Name));
        w.Key("Auth", u.Auth);
        std::string digest = EncodePasswordDigest(u.PasswordDigest);
        w.Key("Password", digest);
        // The hex form of the digest is wiped once it has been handed to the writer.
        WipeString(digest);
        w.Key("Domain", FieldText(u.Domain));
        // Any nonzero flag is written as "1".
        w.Key("Shell", u.Shell != 0 ? "1" : "0");
        w.Key("SFTP", u.SFTP != 0 ? "1" : "0");
        w.Key("Tunnel", u.Tunnel != 0 ? "1" : "0");
    }
    return w.Text();
}

// The current bytes of each field serve as the default for the INI lookup, so keys missing from
// the file keep whatever the record held, such as the defaults applied by LoadSettingsFile.
void ReadSettingsIni(const IniFile& ini, ServerSettings& s, CQuorvelUsers& users) {
    char* base = reinterpret_cast<char*>(&s);
    for (const IniField& field : kFields) {
        char* at = base + field.offset;
        switch (field.kind) {
            case Kind::Text:
            case Kind::HostList: {
                std::string_view current(at, strnlen(at, field.width));
                std::string value = ini.GetString(field.section, field.key, current, field.width);
                if (field.kind == Kind::HostList) value = DecodeHostRestrictions(value);
                std::memcpy(at, value.data(), value.size());
                // Clears the rest of the field, so no bytes of an older, longer value remain
                // behind a shorter one.
                std::memset(at + value.size(), 0, field.width - value.size());
                break;
            }
            case Kind::Int: {
                int32_t v;
                std::memcpy(&v, at, sizeof v);
                v = ini.GetInt(field.section, field.key, v);
                std::memcpy(at, &v, sizeof v);
                break;
            }
        }
    }

    users.Clear();
    // A UserCount of 1000 in a file with 12 sections reads 12 accounts; a zero or negative count
    // reads none.
    int32_t declared = ini.GetInt(kUsersSection, "UserCount", 0);
    // Each account needs a section of its own, so a larger count only asks for
    // empty accounts; the bound keeps a damaged count from exhausting memory.
    size_t count =
        declared > 0 ? std::min<size_t>(static_cast<size_t>(declared), ini.SectionCount()) : 0;
    for (size_t i = 0; i < count; ++i) {
        const std::string section = UserSection(i);
        CQuorvelUser& user = users.Append();
        UserRecord record{};
        SetFieldText(record.Name, ini.GetString(section, "Name", "???", sizeof record.Name));
        record.Auth = ini.GetInt(section, "Auth", 0);
        if (auto digest = ini.Find(section, "Password")) {
            // A Password value that fails to decode leaves the digest zero from the
            // value-initialised record.
            DecodePasswordDigest(*digest, record.PasswordDigest);
        }
        SetFieldText(record.Domain, ini.GetString(section, "Domain", "", sizeof record.Domain));
        record.Shell = ini.GetInt(section, "Shell", 0);
        record.SFTP = ini.GetInt(section, "SFTP", 0);
        record.Tunnel = ini.GetInt(section, "Tunnel", 0);
        user = CQuorvelUser(record);
        // The record held the decoded digest, so it is wiped after being copied into the account.
        SecureWipe(&record, sizeof record);
    }
}

std::string FormatSettingsBinary(const ServerSettings& s, const CQuorvelUsers& users) {
    std::string out;
    // The header length is kServerSettingsSize while sizeof s bytes follow it, so
    // ReadSettingsBinary relies on the two being equal.
    out.reserve(8 + kServerSettingsSize + users.Count() * kUserRecordSize);
    PutLe32(out, kServerSettingsSize);
    out.append(reinterpret_cast<const char*>(&s), sizeof s);
    PutLe32(out, static_cast<uint32_t>(users.Count()));
    for (size_t i = 0; i < users.Count(); ++i) {
        const UserRecord& u = users.At(i)->Record();
        out.append(reinterpret_cast<const char*>(&u), sizeof u);
    }
    return out;
}

int LoadSettingsFile(const std::string& directory, ServerSettings& stored, CQuorvelUsers& users,
                     StorageMode& mode) {
    const std::string dir = WithTrailingSlash(directory);
    // Defaults go in before either file is read, because ReadSettingsIni uses the current field
    // values as the fallback for missing keys.
    ApplyDefaults(stored, dir);

    std::string text;
    if (ReadFileText(dir + std::string(kIniFileName), kMaxIniFileSize, text) !=
        ReadResult::Missing) {
        mode = StorageMode::Ini;
        {
            IniFile ini(text);
            // The raw text is wiped as soon as the IniFile is built, and the inner braces end the
            // IniFile before returning.
            WipeString(text);
            ReadSettingsIni(ini, stored, users);
        }
        return 1;
    }

    // The binary file is only tried when no INI file could be opened. Loading it sets mode Binary,
    // so a later save writes that format again.
    File f(std::fopen((dir + std::string(kBinaryFileName)).c_str(), "rbe"));
    if (!f) {
        mode = StorageMode::Ini;
        users.Clear();
        // With neither file present the record keeps its defaults and the mode is INI, so the next
        // save creates the INI file.
        return 0;
    }
    mode = StorageMode::Binary;
    ReadSettingsBinary(f.get(), stored, users);
    return 1;
}

int SaveSettingsFile(const std::string& directory, const ServerSettings& stored,
                     const CQuorvelUsers& users, StorageMode mode) {
    const std::string dir = WithTrailingSlash(directory);
    std::string bytes = mode == StorageMode::Binary ? FormatSettingsBinary(stored, users)
                                                    : FormatSettingsIni(stored, users);
    const std::string_view name = mode == StorageMode::Binary ? kBinaryFileName : kIniFileName;
    bool ok = ReplaceFile(dir + std::string(name), bytes);
    // The formatted bytes include password digests and are wiped whatever the write result.
    WipeString(bytes);
    return ok ? 1 : 0;
}

int SaveLastMessageIdToIni(const std::string& directory, int32_t id) {
    // Edits the raw text rather than reformatting the record, so every other key in the file is
    // carried over as it was read.
    const std::string path = WithTrailingSlash(directory) + std::string(kIniFileName);
    std::string text;
    switch (ReadFileText(path, kMaxIniFileSize, text)) {
        case ReadResult::Missing:
            // A missing file starts from empty text.
            text.clear();
            break;
        case ReadResult::Cut:
            // Writing back only the part read would lose the rest.
            WipeString(text);
            return 0;
        case ReadResult::Complete:
            break;
    }
    std::string updated =
        IniSetValue(text, "Automatic updates", "UpdateLastMessageID", std::to_string(id));
    WipeString(text);
    bool ok = ReplaceFile(path, updated);
    WipeString(updated);
    return ok ? 1 : 0;
}

}  // namespace qv
