/*
 * Decides which algorithms this server offers and accepts in an SSH key exchange, from a
 * NegotiationInput carrying the cipher setting, the FIPS flag and the host keys loaded. The list
 * builders produce the server's KEXINIT name-lists, and BuildKexInitBody writes them in protocol
 * order. ChooseAlgorithms reads the client's KEXINIT and, for each category, takes the first
 * client name the matching predicate accepts. Cipher settings: 0 allows every cipher but none, 1
 * and 2 only 3des-cbc, 3 all AES and rijndael names, 5, 6 and 7 the 128, 192 and 256 groups, 4
 * blowfish, 8 cast128, 99 none.
 */
#include "sshd/Negotiation.h"

#include <algorithm>
#include <initializer_list>

namespace qv {

namespace {

constexpr const char* kKexList =
    "ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,diffie-hellman-group1-sha1,"
    "diffie-hellman-group14-sha1";

// Client-side name, the settings that accept it, whether FIPS forbids it.
struct CipherRow {
    const char* name;
    std::initializer_list<int> settings;
    bool notInFips;
};
const CipherRow kCipherRows[] = {
    {"aes128-cbc", {0, 3, 5}, false},
    {"aes128-ctr", {0, 3, 5}, false},
    {"3des-cbc", {0, 1, 2}, false},
    {"blowfish-cbc", {0, 4}, true},
    {"aes192-cbc", {0, 3, 6}, false},
    {"aes192-ctr", {0, 3, 6}, false},
    {"aes256-cbc", {0, 3, 7}, false},
    {"aes256-ctr", {0, 3, 7}, false},
    {"rijndael128-cbc", {0, 3, 5}, false},
    {"rijndael192-cbc", {0, 3, 6}, false},
    {"rijndael256-cbc", {0, 3, 7}, false},
    {"rijndael-cbc@lysator.liu.se", {0, 3}, false},
    {"none", {99}, false},
};

struct MacRow {
    const char* name;
    bool notInFips;
};
const MacRow kMacRows[] = {
    {"hmac-sha2-256", false}, {"hmac-sha2-512", false}, {"hmac-sha1", false},
    {"hmac-sha1-96", false},  {"hmac-md5", true},       {"none", true},
};

constexpr size_t kListCut = 1021;

// Walks a client name-list in order, as the server has always judged it: the
// text is cut to its first 1021 characters.
template <class F>
void ScanList(std::string_view list, std::string& chosen, F accept) {
    // The appended comma terminates the last name as well, and empty names between two commas
    // still reach accept.
    std::string text(list.substr(0, std::min(list.size(), kListCut)));
    text += ',';
    // Cleared first, so an empty result after the loop means no name was accepted.
    chosen.clear();
    size_t start = 0;
    for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1) {
        std::string name = text.substr(start, comma - start);
        // For example, setting 1 with "aes128-ctr,3des-cbc" rejects aes128-ctr (its settings are
        // 0, 3, 5) and chooses 3des-cbc.
        if (accept(name)) {
            chosen = name;
            return;
        }
    }
}

}  // namespace

std::string KexAlgorithmList() {
    return kKexList;
}

std::string HostKeyAlgorithmList(const NegotiationInput& in) {
    std::string list;
    auto add = [&](const char* n) {
        if (!list.empty()) list += ',';
        list += n;
    };
    // Order is RSA, DSA, then at most one ECDSA name by key size; an RSA key plus a 384-bit EC key
    // gives "ssh-rsa,ecdsa-sha2-nistp384", and no keys give an empty list.
    if (in.rsaKey) add("ssh-rsa");
    if (in.dsaKey) add("ssh-dss");
    if (in.ecKeyBits == 256) add("ecdsa-sha2-nistp256");
    if (in.ecKeyBits == 384) add("ecdsa-sha2-nistp384");
    if (in.ecKeyBits == 521) add("ecdsa-sha2-nistp521");
    return list;
}

std::string EncryptionAlgorithmList(const NegotiationInput& in) {
    switch (in.cipherSetting) {
        case 1:
        case 2:
            return "3des-cbc";
        case 3:
            return "aes128-cbc,aes128-ctr,aes192-cbc,aes192-ctr,aes256-cbc,aes256-ctr,"
                   "rijndael128-cbc,rijndael192-cbc,rijndael256-cbc,rijndael-cbc@lysator.liu.se";
        case 4:
            // Under FIPS, settings 4 and 8 break out of the switch and get the FIPS full list
            // below.
            if (!in.fips) return "blowfish-cbc";
            break;
        case 5:
            return "aes128-cbc,aes128-ctr,rijndael128-cbc";
        case 6:
            return "aes192-cbc,aes192-ctr,rijndael192-cbc";
        case 7:
            return "aes256-cbc,aes256-ctr,rijndael256-cbc,rijndael-cbc@lysator.liu.se";
        case 8:
            if (!in.fips) return "cast128-cbc";
            break;
        case 99:
            return "none";
        default:
            break;
    }
    // The FIPS list is the full list without blowfish-cbc and cast128-cbc.
    if (in.fips)
        return "aes128-cbc,aes128-ctr,3des-cbc,aes192-cbc,aes192-ctr,aes256-cbc,aes256-ctr,"
               "rijndael128-cbc,rijndael192-cbc,rijndael256-cbc,rijndael-cbc@lysator.liu.se";
    return "aes128-cbc,aes128-ctr,3des-cbc,blowfish-cbc,aes192-cbc,aes192-ctr,aes256-cbc,"
           "aes256-ctr,rijndael128-cbc,rijndael192-cbc,rijndael256-cbc,"
           "rijndael-cbc@lysator.liu.se,cast128-cbc";
}

std::string MacAlgorithmList(const NegotiationInput& in) {
    // The FIPS list leaves out hmac-md5 and none, the two rows flagged notInFips in kMacRows.
    return in.fips ? "hmac-sha2-256,hmac-sha2-512,hmac-sha1,hmac-sha1-96"
                   : "hmac-sha2-256,hmac-sha2-512,hmac-sha1,hmac-sha1-96,hmac-md5,none";
}

bool IsKexAlgorithm(std::string_view name) {
    std::string_view list = kKexList;
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (list.substr(0, comma) == name) return true;
        // npos means the last entry has just been compared, so the walk stops there.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool CipherAccepted(std::string_view name, const NegotiationInput& in) {
    auto settingIn = [&](std::initializer_list<int> s) {
        return std::find(s.begin(), s.end(), in.cipherSetting) != s.end();
    };
    // Matched as a substring rather than exactly, so any name containing cast128-cbc is judged
    // here: it is accepted only outside FIPS, with setting 0 or 8.
    if (name.find("cast128-cbc") != std::string_view::npos) return !in.fips && settingIn({0, 8});
    for (const auto& row : kCipherRows)
        if (name == row.name) return settingIn(row.settings) && !(row.notInFips && in.fips);
    return false;
}

bool MacAccepted(std::string_view name, const NegotiationInput& in) {
    for (const auto& row : kMacRows)
        if (name == row.name) return !(row.notInFips && in.fips);
    return false;
}

bool HostKeyUsable(std::string_view name, const NegotiationInput& in) {
    if (name == "ssh-rsa") return in.rsaKey;
    if (name == "ssh-dss") return in.dsaKey;
    if (name == "ecdsa-sha2-nistp256") return in.ecKeyBits == 256;
    if (name == "ecdsa-sha2-nistp384") return in.ecKeyBits == 384;
    if (name == "ecdsa-sha2-nistp521") return in.ecKeyBits == 521;
    return false;
}

void BuildKexInitBody(const NegotiationInput& in, const std::function<int()>& random,
                      PacketBuffer& body) {
    uint8_t cookie[16];
    // Each of the 16 cookie bytes is the low byte of one random() call.
    for (auto& b : cookie) b = static_cast<uint8_t>(random() & 0xFF);
    body.PutBytes(cookie, sizeof cookie);
    std::string enc = EncryptionAlgorithmList(in), mac = MacAlgorithmList(in);
    body.PutCString(kKexList);
    body.PutCString(HostKeyAlgorithmList(in).c_str());
    body.PutCString(enc.c_str());
    // The same list serves both directions, as do the MAC list and the compression "none".
    body.PutCString(enc.c_str());
    body.PutCString(mac.c_str());
    body.PutCString(mac.c_str());
    body.PutCString("none");
    body.PutCString("none");
    // Two empty language lists, first_kex_packet_follows 0, reserved 0.
    const uint8_t tail[13] = {};
    // 13 bytes = two 4-byte zero lengths, one flag byte and a 4-byte reserved word.
    body.PutBytes(tail, sizeof tail);
}

bool ChooseAlgorithms(std::string_view payload, const NegotiationInput& in,
                      const std::string& keptKex, NegotiationResult& out,
                      const std::function<void(const char*, const char*)>& trace) {
    PacketBuffer msg;
    msg.PutBytes(payload.data(), payload.size());
    // out is reset, so a false return never leaves the choices of an earlier exchange.
    out = NegotiationResult{};
    // Skips the client's 16-byte cookie; a shorter payload fails.
    if (!msg.Consume(16)) return false;
    // The lists come in this order: kex, host key, cipher both ways, MAC both ways, compression
    // both ways, language both ways. Only the first six are used.
    std::string_view lists[10];
    for (auto& l : lists) {
        l = msg.GetStringView();
        if (!msg.Ok()) return false;
    }
    out.firstKexPacketFollows = msg.GetByte() != 0;

    // A kex fixed by an earlier exchange is reused, and the client's kex list is not scanned.
    if (!keptKex.empty()) {
        out.kex = keptKex;
    } else {
        ScanList(lists[0], out.kex, [](const std::string& n) { return IsKexAlgorithm(n); });
        if (out.kex.empty()) return false;
    }
    ScanList(lists[1], out.hostKey, [&](const std::string& n) {
        if (HostKeyUsable(n, in)) return true;
        // Set for every client name rejected before the chosen one, so it is true whenever the
        // client's first host-key name is unusable here.
        out.wrongGuess = true;
        return false;
    });
    auto cipher = [&](const std::string& n) { return CipherAccepted(n, in); };
    auto mac = [&](const std::string& n) { return MacAccepted(n, in); };
    ScanList(lists[2], out.cipherIn, cipher);
    if (out.cipherIn.empty()) return false;
    if (trace) trace("ChooseCryptos::Selected CScipher %s\r\n", out.cipherIn.c_str());
    ScanList(lists[3], out.cipherOut, cipher);
    if (out.cipherOut.empty()) return false;
    if (trace) trace("ChooseCryptos::Selected SCcipher %s\r\n", out.cipherOut.c_str());
    ScanList(lists[4], out.macIn, mac);
    if (trace && !out.macIn.empty())
        trace("ChooseCryptos::Selected CSmac %s\r\n", out.macIn.c_str());
    ScanList(lists[5], out.macOut, mac);
    if (trace && !out.macOut.empty())
        trace("ChooseCryptos::Selected SCmac %s\r\n", out.macOut.c_str());
    // A missing MAC fails only here, after both scans and their traces have run.
    return !out.macIn.empty() && !out.macOut.empty();
}

}  // namespace qv
