// CSSH2ChannelSCP: single-file copies with the rcp/scp protocol ("scp -t"
// receives a file, "scp -f" sends one), spoken by the server itself without
// starting a program. Paths are confined to the account's home directory as
// for SFTP, and the application is asked as for SFTP uploads and downloads.
#pragma once

#include <cstdint>
#include <string>

#include "sshd/Channel.h"

namespace qv {

class CSSH2ChannelSCP : public CSSH2Channel {
  public:
    // arguments: the text after "scp ".
    CSSH2ChannelSCP(CSSHUser* owner, const std::string& arguments);
    ~CSSH2ChannelSCP() override;

    // Arguments of three characters or fewer are refused by the request.
    static bool ArgumentsUsable(const std::string& arguments) { return arguments.size() > 3; }

    bool SinkMode() const { return sink_; }
    bool SourceMode() const { return source_; }
    const std::string& Target() const { return target_; }

    // A sink starts by acknowledging.
    void Start();
    void OnReceive() override;
    // The socket or the client's window opened: a paused source goes on.
    void OnWindowOpened() override;

    static constexpr uint32_t kReadChunk = 65536;

  private:
    void Fail(const std::string& text);
    void SendAck();
    void SendStderr(const std::string& text);
    void End(int code);
    void SinkHeader();
    void SinkData();
    void SourceStart();
    void SourceData();
    void CloseFile();

    bool expectHeader_ = true;
    bool source_ = false;
    bool sink_ = false;
    bool fileDone_ = false;
    bool inSource_ = false;
    enum class SourceStep { kStart, kHeaderSent, kSending, kDataSent };
    SourceStep sourceStep_ =
        SourceStep::kStart;  // sink: the last file is complete, its end byte due
    uint64_t fileSize_ = 0;
    uint64_t done_ = 0;
    std::string target_;
    int fd_ = -1;
};

}  // namespace qv
