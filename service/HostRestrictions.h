// Host restrictions: which client addresses may connect.
#pragma once

#include <string_view>

namespace qv {

// Wildcard match on the address text, case-sensitive: a pattern of "*" alone
// matches everything; otherwise "?" matches any one character, "*" any run
// (including none), every other character itself, and the whole text must be
// consumed.
bool WildcardMatch(std::string_view pattern, std::string_view text);

// The address check of a restriction list (patterns one per line; LF ends a
// line, CR is dropped, empty lines are skipped). With `allowList` only
// addresses that match a line pass; otherwise matching addresses are refused.
// An empty address never matches.
bool IsAddressAllowed(std::string_view list, bool allowList, std::string_view address);

}  // namespace qv
