#include "sshd/CqenSSHDCom.h"

namespace qv {

// The host key store joins with the crypto layer.
bool CqenSSHDCom::KeysLoaded() const {
    return false;
}
void CqenSSHDCom::CreateKeyStore() {}
void CqenSSHDCom::ReleaseKeyStore() {}

}  // namespace qv
