// Texts of the server component's error and state numbers.
#pragma once

#include <string>

namespace qv {

// Component errors (the others are Winsock or system numbers).
enum : int {
    kErrNone = 0,
    kErrOutOfMemory = 8,
    kErrPasswordTooShort = 30000,
    kErrCreateFile = 30001,
    kErrInvalidKeyType = 30002,
    kErrWriteKey = 30003,
    kErrGenerateKey = 30004,
    kErrOpenKeyFile = 30005,
    kErrImportKey = 30006,
    kErrUnknownKeyFormat = 30007,
    kErrInvalidServiceIndex = 30008,
    kErrInvalidDataFormat = 30009,
    kErrKeysNotLoaded = 30010,
    kErrCannotChangeProtocol = 30011,
    kErrFipsLoad = 33016,
    kErrFipsInit = 33017,
    kErrFipsChange = 33018,
    kErrFipsProtocol = 33019,
    kErrInvalidArg = -2147024809,  // E_INVALIDARG
};

std::string ErrorText(int code);
std::string StateText(int state);

}  // namespace qv
