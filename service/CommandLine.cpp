/*
 * Finds the verb at the end of the command line. JoinArguments rebuilds one line from argv,
 * skipping the program name. ParseVerb tries the whole line, then each tail after a separator,
 * against a fixed table of verb names, comparing ASCII letters without case.
 */
#include "service/CommandLine.h"

#include <array>
#include <utility>

namespace qv {

namespace {

// Only A-Z are folded, byte by byte; every other byte must be equal as it is.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

constexpr std::array<std::pair<std::string_view, Verb>, 4> kVerbs = {{
    {"UnregServer", Verb::UnregServer},
    {"RegServer", Verb::RegServer},
    {"Service", Verb::Service},
    {"KeyGen", Verb::KeyGen},
}};

Verb Lookup(std::string_view tail) {
    for (const auto& [name, verb] : kVerbs) {
        if (EqualsIgnoringCase(tail, name)) return verb;
    }
    return Verb::None;
}

}  // namespace

std::string JoinArguments(int argc, const char* const* argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    return line;
}

Verb ParseVerb(std::string_view commandLine) {
    Verb verb = Lookup(commandLine);
    // Stops at the first tail that names a verb. For example, "-x /Service" fails as a whole,
    // after "-" and after the blank, then matches "Service" after "/". An empty line gives None.
    for (size_t i = 0; i < commandLine.size() && verb == Verb::None; ++i) {
        char c = commandLine[i];
        if (c == '-' || c == '/' || c == ' ') verb = Lookup(commandLine.substr(i + 1));
    }
    return verb;
}

}  // namespace qv
