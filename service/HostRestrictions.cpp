/*
 * Decides whether a client address may connect. IsAddressAllowed splits the restriction list into
 * lines and tests each line as a pattern with WildcardMatch, a glob matcher that backtracks to its
 * last star.
 */
#include "service/HostRestrictions.h"

#include <string>

namespace qv {

bool WildcardMatch(std::string_view pattern, std::string_view text) {
    if (pattern == "*") return true;
    // Iterative match with one back-track point: the last star seen.
    size_t p = 0, t = 0;
    size_t starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*') ++p;
            starP = p;
            starT = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (starP != std::string_view::npos) {
            p = starP;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool IsAddressAllowed(std::string_view list, bool allowList, std::string_view address) {
    if (!address.empty()) {
        std::string line;
        // A line break is appended so that the last line counts.
        std::string text(list);
        text += '\n';
        for (char c : text) {
            if (c == '\r') continue;
            if (c != '\n') {
                line += c;
                continue;
            }
            // The first matching line decides the result. Lines are not trimmed, so blanks belong
            // to the pattern.
            if (!line.empty() && WildcardMatch(line, address)) return allowList;
            line.clear();
        }
    }
    return !allowList;
}

}  // namespace qv
