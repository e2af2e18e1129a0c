// CSSH2ChannelSftp: the "sftp" subsystem (SFTP protocol version 3) on one
// session channel, confined to the account's home directory. Every file
// system call runs with the account's identity when the connection holds a
// system logon, and every listing, transfer, removal, creation and rename is
// put to the application first.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sshd/Channel.h"

namespace qv {

class CSSH2ChannelSftp : public CSSH2Channel {
  public:
    explicit CSSH2ChannelSftp(CSSHUser* owner);
    ~CSSH2ChannelSftp() override;

    void OnReceive() override;

    static constexpr uint32_t kMaxRead = 0x28000;
    static constexpr int kEntriesPerReply = 51;
    // An SFTP packet larger than this cannot be a request of ours.
    static constexpr uint32_t kMaxPacket = 0x40000;

  private:
    struct Reply;
    void Dispatch();
    void SendReply(Reply& r);
    void Status(uint32_t id, uint32_t code);
    void ErrnoStatus(uint32_t id, int error);

    // The resolved local path of a client path, or nullopt (status 3 sent)
    // when it lies outside the home directory.
    std::optional<std::string> Resolve(uint32_t id, std::string_view clientPath);
    // Runs the application's event for a request; false (status 3 sent) when
    // it refuses.
    bool Ask(int event, uint32_t id, const std::string& remote, std::string& local);

    void Open(uint32_t id);
    void Close(uint32_t id);
    void Read(uint32_t id);
    void Write(uint32_t id);
    void Stat(uint32_t id);
    void FStat(uint32_t id);
    void SetStat(uint32_t id, bool byHandle);
    void OpenDir(uint32_t id);
    void ReadDir(uint32_t id);
    void PathRequest(uint32_t id, int type);
    void RealPath(uint32_t id);
    void Rename(uint32_t id);
    int FileFor(std::string_view handle) const;
    void CloseSearch();

    // The packet being assembled.
    uint32_t packetLength_ = 0;
    uint8_t packetType_ = 0;
    PacketBuffer payload_;
    uint32_t missing_ = 0;

    DIR* search_ = nullptr;
    std::string searchPath_;
    std::map<std::string, int> openFiles_;
    uint32_t handleCounter_ = 0;
    uint32_t version_ = 3;
};

}  // namespace qv
