// CSSHUser: one client connection of a server object, from accept to
// destruction. It owns the connection's socket, runs the identification
// exchange, receives every byte and dispatches each SSH message, keeps the
// idle time-out and keep-alive timer, and carries the connection's state.
//
// Lifetime: the connection destroys itself when its socket closes (every
// normal end passes through OnClose) or, without any event, in the few cases
// that end it at once. Handlers return 1 to continue and 0 once they have
// closed or destroyed the connection; nothing of it is touched after a 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <vector>

#include "crypto/CMyClassFactory.h"
#include "net/SocketCallback.h"
#include "platform/LogonToken.h"
#include "sshd/Channel.h"
#include "sshd/PacketLayer.h"
#include "wire/PacketBuffer.h"

namespace qv {

class CqenSSHDCom;

enum ConnectionState : int {
    kStateDisconnected = 0,
    kStateConnecting = 1,
    kStateNegotiating = 2,
    kStateIdle = 3,
    kStateClientSending = 4,
    kStateServerSending = 5,
};

// SSH message numbers used by the connection.
enum : uint8_t {
    SSH_MSG_DISCONNECT = 1,
    SSH_MSG_IGNORE = 2,
    SSH_MSG_UNIMPLEMENTED = 3,
    SSH_MSG_DEBUG = 4,
    SSH_MSG_SERVICE_REQUEST = 5,
    SSH_MSG_SERVICE_ACCEPT = 6,
    SSH_MSG_KEXINIT = 20,
    SSH_MSG_NEWKEYS = 21,
    SSH_MSG_KEXDH_INIT = 30,
    SSH_MSG_KEXDH_REPLY = 31,
    SSH_MSG_USERAUTH_REQUEST = 50,
    SSH_MSG_USERAUTH_FAILURE = 51,
    SSH_MSG_USERAUTH_SUCCESS = 52,
    SSH_MSG_USERAUTH_BANNER = 53,
    SSH_MSG_USERAUTH_INFO_REQUEST = 60,  // also PK_OK and GSSAPI_RESPONSE
    SSH_MSG_USERAUTH_INFO_RESPONSE = 61,
    SSH_MSG_USERAUTH_GSSAPI_MIC = 66,
    SSH_MSG_GLOBAL_REQUEST = 80,
    SSH_MSG_REQUEST_SUCCESS = 81,
    SSH_MSG_REQUEST_FAILURE = 82,
    SSH_MSG_CHANNEL_OPEN = 90,
    SSH_MSG_CHANNEL_OPEN_CONFIRMATION = 91,
    SSH_MSG_CHANNEL_OPEN_FAILURE = 92,
    SSH_MSG_CHANNEL_WINDOW_ADJUST = 93,
    SSH_MSG_CHANNEL_DATA = 94,
    SSH_MSG_CHANNEL_EOF = 96,
    SSH_MSG_CHANNEL_CLOSE = 97,
    SSH_MSG_CHANNEL_REQUEST = 98,
    SSH_MSG_CHANNEL_SUCCESS = 99,
    SSH_MSG_CHANNEL_FAILURE = 100,
};

constexpr int kDisconnectProtocolError = 2;
constexpr int kDisconnectHostKeyNotVerifiable = 9;
constexpr unsigned kNewKeysDelayMs = 1300;
constexpr uint32_t kMaxIdentificationBuffer = 16384;
constexpr int kReceiveChunk = 32768;
constexpr int kTimerTick = 2;     // 1-second idle and keep-alive timer
constexpr int kTimerNewKeys = 3;  // delayed NEWKEYS

class CSSHUser : public CMyClassFactory {
  public:
    using Socket = CSimpleSocketCallback<CSSHUser, kRouteRead | kRouteWrite | kRouteClose |
                                                       kRouteTimer | kRouteOwnerMessage>;

    CSSHUser();
    ~CSSHUser() override;

    // Properties.
    int Id() const { return id_; }
    void SetId(int id) { id_ = id; }
    CqenSSHDCom* Server() const { return server_; }
    void SetServer(CqenSSHDCom* server) { server_ = server; }
    int Index(int16_t* index) const;
    const std::string& RemoteAddress() const { return remoteAddress_; }
    void SetRemoteAddress(std::string a) { remoteAddress_ = std::move(a); }
    int RemotePort() const { return remotePort_; }
    void SetRemotePort(int p) { remotePort_ = p; }
    const std::string& Login() const { return login_; }
    void SetLogin(std::string v) { login_ = std::move(v); }
    const std::string& Password() const { return password_; }
    void SetPassword(std::string v);
    const std::string& Domain() const { return domain_; }
    void SetDomain(std::string v) { domain_ = std::move(v); }
    const std::string& HomeDirectory() const { return homeDirectory_; }
    void SetHomeDirectory(std::string v) { homeDirectory_ = std::move(v); }
    const std::string& ClientIdentification() const { return clientIdentification_; }
    const std::string& ServerIdentification() const { return serverIdentification_; }
    void SetServerIdentification(std::string v) { serverIdentification_ = std::move(v); }
    const std::string& Environment() const { return environment_; }
    void SetEnvironment(std::string v) { environment_ = std::move(v); }
    const std::string& KeyboardPrompts() const { return keyboardPrompts_; }
    void SetKeyboardPrompts(std::string v) { keyboardPrompts_ = std::move(v); }
    const std::string& DisconnectMessage() const { return disconnectMessage_; }
    void SetDisconnectMessage(std::string v) { disconnectMessage_ = std::move(v); }
    int DisconnectReason() const { return disconnectReason_; }
    void SetDisconnectReason(int v) { disconnectReason_ = v; }
    bool NTLogon() const { return ntLogon_; }
    void SetNTLogon(bool v) { ntLogon_ = v; }
    // Free for the application: empty, an integer or a text.
    using TagValue = std::variant<std::monostate, int32_t, std::string>;
    const TagValue& Tag() const { return tag_; }
    void SetTag(TagValue v) { tag_ = std::move(v); }
    double ConnectedSince() const { return connectedSince_; }
    void SetConnectedSince(double v) { connectedSince_ = v; }
    uint64_t BytesSent() const { return bytesSent_; }
    void SetBytesSent(uint64_t v) { bytesSent_ = v; }
    uint64_t BytesReceived() const { return bytesReceived_; }
    void SetBytesReceived(uint64_t v) { bytesReceived_ = v; }
    int State() const { return state_; }
    int LoginAttempts() const { return loginAttempts_; }
    int TerminalRows() const { return terminalRows_; }
    int TerminalColumns() const { return terminalColumns_; }
    bool Authenticated() const { return authenticated_; }
    // The system logon of the account, when NT logon was asked for.
    const LogonToken* Token() const { return logonToken_.get(); }
    // The application may hand over the logon it made while deciding a
    // password login; the connection then does not log the account on again.
    void SetLogonToken(std::unique_ptr<LogonToken> token) { logonToken_ = std::move(token); }
    bool Identified() const { return identified_; }
    int IdleSeconds() const { return idleSeconds_; }
    int16_t LocalForwards() const { return localForwards_; }
    int16_t RemoteForwards() const { return remoteForwards_; }

    // Ends the connection: sockets are closed, and the teardown follows on the
    // posted close event.
    int CloseConnection();

    // Socket events.
    void OnReceive(int error);
    void OnSend(int error);
    void OnClose(int error);
    void OnTimer(int id);
    // A worker thread asks for the process output relay of a channel.
    void OnOwnerMessage(int localId);
    void AddBytesSent(uint64_t n) { bytesSent_ += n; }

    void SetState(int newState);
    int SendDisconnect(const char* message);

    // Channels.
    CSSH2Channel* FindChannel(uint32_t localId) const;
    size_t ChannelCount() const { return channels_.size(); }
    CSSH2Channel* ChannelAt(size_t i) const { return channels_[i].get(); }
    int ChannelType(int16_t index, int* type) const;
    int ExitCode() const { return exitCode_; }
    void SetExitCode(int code) { exitCode_ = code; }
    // Queues bytes for the channel whose remote number is given; non-zero when
    // that channel's window was open and the socket writable at queuing time.
    int SendChannelData(const uint8_t* bytes, size_t length, uint32_t remoteChannel);
    void FlushChannels();
    void SendExitStatus(int code, uint32_t remoteChannel);
    void SendChannelClose(uint32_t remoteChannel);
    void SendChannelEof(uint32_t remoteChannel);
    void SendWindowAdjust(CSSH2Channel& channel);
    // Reports a failure to start a service: the text as channel data, then on
    // an SSH server exit-status -1 and CHANNEL_CLOSE.
    void FailChannel(CSSH2Channel& channel, const std::string& text);
    // Application interface: queue data or text on a channel (by local number).
    int SendData(const std::vector<uint8_t>& bytes, int16_t channel);
    void SendString(const std::string& text, int16_t channel);
    int ReceiveData(int16_t channel, size_t maxLength, std::string& out);

    Socket* GetSocket() { return socket_.get(); }
    PacketLayer& Packets() { return *packets_; }
    PacketBuffer& ExchangeHash() { return exchangeHash_; }
    const std::vector<uint8_t>& SessionId() const { return sessionId_; }
    const std::string& HostKeyAlgorithm() const { return hostKeyAlgorithm_; }
    bool FirstExchangeDone() const { return firstExchangeDone_; }
    bool ServerNewKeysSent() const { return serverNewKeysSent_; }

    // Destroys the connection at once, without events (refused connection,
    // broken identification).
    void DestroyNow();

  private:
    int ExchangeIdentification(const uint8_t* bytes, int n);
    // Returns 0 when a handler has ended the connection.
    int DispatchPackets();
    void PostClose();
    void Trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    // Message handlers: 1 to go on, 0 once the connection is closed or gone.
    int Disconnect();
    int ServiceRequest();
    int KexInit();
    int KexDHInit();
    int NewKeys();
    int UserAuthRequest();
    int UserAuthInfoResponse();
    int ChannelOpen();
    int ChannelOpenConfirmation();
    int ChannelOpenFailure();
    int ChannelWindowAdjust();
    int ChannelData();
    int ChannelEof();
    int ChannelClose();
    int ChannelRequest();
    int GlobalRequest();

    // Channel steps.
    void SendChannelFailure(uint32_t channelNumber);
    // Reads the recipient channel number of the current message; an unknown
    // number is answered with CHANNEL_FAILURE and gives null.
    CSSH2Channel* RecipientChannel();
    void DeliverChannelInput();
    void StartService(CSSH2Channel*& channel, const std::string& requestName, bool wantReply);
    void RemoveChannel(CSSH2Channel* channel);
    void DestroyChannels();
    int Ignore();

    // Transport steps.
    void SendKexInit();
    bool ChooseCryptos(std::string_view payload);
    void SendNewKeys();
    int SendKexDisconnect();
    void SendDisconnectMessage(int reason, const char* message);
    void ClearPendingAlgorithms();

    // User authentication steps.
    int AuthResult(bool success);
    bool NtLogon();
    int FirePasswordLogin();
    std::string FailureMethods() const;

    struct DispatchRow {
        const char* name;  // trace name; null: no start/end trace
        bool needsAuth;
        int (CSSHUser::*handler)();
    };
    static const DispatchRow* DispatchTable();

    CqenSSHDCom* server_ = nullptr;
    std::unique_ptr<Socket> socket_;
    std::string remoteAddress_, login_, password_, domain_, homeDirectory_;
    std::string clientIdentification_, environment_, serverIdentification_;
    std::string keyboardPrompts_, disconnectMessage_;
    TagValue tag_;
    PacketBuffer identificationBuffer_;
    PacketBuffer exchangeHash_;
    std::unique_ptr<PacketLayer> packets_;
    PacketBuffer kexInitServer_;  // I_S as it enters the exchange hash
    std::string hostKeyAlgorithm_;
    std::vector<uint8_t> sessionId_;
    size_t hashLength_ = 0;
    bool kexPending_ = false;   // algorithms chosen, waiting for message 30
    bool keysDerived_ = false;  // new keys made, waiting for the client's NEWKEYS
    bool kexFollows_ = false;
    bool wrongGuess_ = false;
    bool serverNewKeysSent_ = false;
    bool firstExchangeDone_ = false;
    bool pkQueryAnswered_ = false;
    bool gssapiInProgress_ = false;
    std::unique_ptr<LogonToken> logonToken_;
    std::vector<std::unique_ptr<CSSH2Channel>> channels_;
    uint32_t nextChannelId_ = 0;
    int exitCode_ = 0;
    std::string exitSignal_;
    double connectedSince_ = 0;
    bool ntLogon_ = false;
    bool authenticated_ = false;
    bool identified_ = false;
    bool closing_ = false;
    bool initialWritePending_ = true;
    bool channelDataPending_ = false;
    int state_ = kStateDisconnected;
    int idleSeconds_ = 0;
    uint64_t bytesSent_ = 0;
    uint64_t bytesReceived_ = 0;
    int loginAttempts_ = 0;
    int remotePort_ = 0;
    int id_ = 0;
    int disconnectReason_ = 0;
    int terminalRows_ = 0;
    int terminalColumns_ = 0;
    int16_t localForwards_ = 0;
    int16_t remoteForwards_ = 0;
};

}  // namespace qv
