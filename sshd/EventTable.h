// The application's table of event functions for one server object. Entries
// are called synchronously on the server thread; an empty entry is skipped and
// its outputs keep their preset values. Outputs are passed by reference.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qv {

class CqenSSHDCom;
class CSSHUser;

struct SSHDEvents {
    using Server = CqenSSHDCom&;
    using Conn = CSSHUser&;
    // Remote path as the client wrote it, resolved local path (may be changed),
    // allow flag (preset 1).
    using SftpEvent = std::function<void(Server, Conn, const std::string& remote,
                                         std::string& local, int& allow)>;

    std::function<void(Server, Conn, int& allow)> OnConnecting;  // 0
    std::function<void(Server, Conn, const std::string& login, const std::string& password,
                       int& allow)>
        OnLoginPassword;                                                              // 1
    std::function<void(Server, Conn)> OnDisconnected;                                 // 2
    std::function<void(Server, Conn, int newState, int oldState)> OnStateChanged;     // 3
    std::function<void(Server, Conn, int channel, int bytesWaiting)> OnDataReceived;  // 4
    std::function<void(Server, Conn, int channel, int& serviceType, std::string& command,
                       int& allow)>
        OnServiceRequest;  // 5
    std::function<void(Server, Conn, int channel, int serviceType, const std::string& name)>
        OnServiceStart;            // 6
    SftpEvent OnSftpListDir;       // 7
    SftpEvent OnSftpDownloadFile;  // 8
    SftpEvent OnSftpUploadFile;    // 9
    SftpEvent OnSftpRemoveDir;     // 10
    SftpEvent OnSftpDeleteFile;    // 11
    SftpEvent OnSftpMakeDir;       // 12
    std::function<void(Server, Conn, const std::string& oldRemote, std::string& oldLocal,
                       std::string& newRemote, int& allow)>
        OnSftpRename;  // 13
    std::function<void(Server, Conn, std::string& address, int& port, int& allow)>
        OnPortBindRequest;  // 14
    std::function<void(Server, Conn, std::string& host, int& port, int& allow)>
        OnPortForwardRequest;  // 15
    std::function<void(Server, Conn, const std::string& address, int port, int& allow)>
        OnTunnelOpened;                                                                      // 16
    std::function<void(Server, Conn, const std::string& address, int port)> OnTunnelClosed;  // 17
    std::function<void(Server, Conn, const std::string& login, const std::string& keyText,
                       int& allow)>
        OnLoginPubkey;  // 18
    std::function<void(Server, Conn, const std::string& protocol, const std::string& clientId,
                       const std::string& cipherIn, const std::string& cipherOut,
                       const std::string& hostKeyAlgorithm, int16_t& accept)>
        OnCryptoNegotiated;  // 19
    // Slots 20 and 21 are never fired.
    std::function<void(Server, Conn, const std::string& login, int& allow)> OnLoginGssapi;  // 22
};

}  // namespace qv
