// Lookups in the system's account database (passwd), standing in for the
// Windows account and profile-list queries.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Home directory of the system account named `login`, as the passwd database
// records it. Empty when there is no such account, the name cannot be a
// system account name (it holds a NUL byte), or the lookup fails.
std::string SystemAccountHome(std::string_view login);

}  // namespace qv
