// Algorithm negotiation as data: the server's KEXINIT name-lists and the
// acceptance rules by which the client's lists are scanned. Pure functions, so
// they are tested without a socket. A new algorithm is one row in a table here
// plus its class in crypto/.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "wire/PacketBuffer.h"

namespace qv {

// What the server's configuration offers.
struct NegotiationInput {
    int cipherSetting =
        0;  // 0 any, 1/2 3DES, 3 AES, 4 Blowfish, 5/6/7 AES-128/192/256, 8 CAST, 99 none
    bool fips = false;
    bool rsaKey = false;
    bool dsaKey = false;
    int ecKeyBits = 0;  // 0 none, else 256, 384 or 521
};

struct NegotiationResult {
    std::string kex;                  // kept from the first negotiation when one was given
    std::string hostKey;              // empty: no usable host-key algorithm
    std::string cipherIn, cipherOut;  // client-to-server, server-to-client
    std::string macIn, macOut;        // empty: no acceptable MAC
    bool wrongGuess = false;
    bool firstKexPacketFollows = false;
};

std::string KexAlgorithmList();
std::string HostKeyAlgorithmList(const NegotiationInput& in);
std::string EncryptionAlgorithmList(const NegotiationInput& in);
std::string MacAlgorithmList(const NegotiationInput& in);

bool IsKexAlgorithm(std::string_view name);
bool CipherAccepted(std::string_view name, const NegotiationInput& in);
bool MacAccepted(std::string_view name, const NegotiationInput& in);
bool HostKeyUsable(std::string_view name, const NegotiationInput& in);

// Builds the body of the server's KEXINIT (cookie from the given generator,
// the name-lists, empty languages, no guess, reserved 0).
void BuildKexInitBody(const NegotiationInput& in, const std::function<int()>& random,
                      PacketBuffer& body);

// Scans the client's KEXINIT payload (behind the message number). Returns
// false when no key exchange method or no cipher in either direction can be
// chosen, or the message is malformed. An already chosen key exchange method
// (keptKex non-empty) stays. trace receives one line per chosen cipher and MAC.
bool ChooseAlgorithms(std::string_view payload, const NegotiationInput& in,
                      const std::string& keptKex, NegotiationResult& out,
                      const std::function<void(const char* fmt, const char* name)>& trace = {});

}  // namespace qv
