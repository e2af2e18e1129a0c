// The server object's host key store and what it offers in a key exchange.
#include "crypto/CryptoTable.h"
#include "crypto/EcCurves.h"
#include "crypto/SSHKeyPair.h"
#include "sshd/CqenSSHDCom.h"

namespace qv {

// The store is released through its own Release, not delete; keys_ is left null, so a second
// release does nothing.
void CqenSSHDCom::CreateKeyStore() {
    keys_ = new CSSHKeyPair;
}

void CqenSSHDCom::ReleaseKeyStore() {
    if (keys_) keys_->Release();
    keys_ = nullptr;
}

int CqenSSHDCom::SetFipsLibrary(const std::string& library) {
    int r = SwitchFipsLibrary(*keys_, listening_, library);
    // The library name is recorded for every result except kErrFipsServerRunning, failures
    // included.
    if (r != kErrFipsServerRunning) fipsLibrary_ = library;
    return r;
}

bool CqenSSHDCom::KeysLoaded() const {
    return keys_ && keys_->HasAnyKey();
}

NegotiationInput CqenSSHDCom::KeyOffer() const {
    NegotiationInput in;
    in.cipherSetting = cipherChoice_;
    in.fips = FipsLibraryActive();
    if (keys_) {
        in.rsaKey = keys_->HasKey(kKeyRSA);
        in.dsaKey = keys_->HasKey(kKeyDSA);
        // An elliptic-curve key counts only with a positive, known curve id; the curve's bit size
        // then goes into the offer.
        if (keys_->HasKey(kKeyEC) && keys_->EcCurveId() > 0)
            if (const EcCurve* c = EcCurveByNid(keys_->EcCurveId())) in.ecKeyBits = c->bits;
    }
    return in;
}

}  // namespace qv
