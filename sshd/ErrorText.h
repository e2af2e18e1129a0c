// Texts of the server component's error and state numbers.
#pragma once

#include <string>

namespace qv {

// Errors of the server object and connections; the key store's (30000-30007)
// and the crypto binding's (33016-33019) are declared with their code. The
// rest are Winsock or system numbers.
enum : int {
    kErrOutOfMemory = 8,
    kErrInvalidServiceIndex = 30008,
    kErrInvalidDataFormat = 30009,
    kErrKeysNotLoaded = 30010,
    kErrCannotChangeProtocol = 30011,
    kErrInvalidArg = -2147024809,  // E_INVALIDARG
};

std::string ErrorText(int code);
std::string StateText(int state);

}  // namespace qv
