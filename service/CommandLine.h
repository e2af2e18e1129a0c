// The verbs of QuorvelService's command line.
#pragma once

#include <string>
#include <string_view>

namespace qv {

enum class Verb { None, UnregServer, RegServer, Service, KeyGen };

// The command line as one text: the arguments after the program name, joined
// by single blanks.
std::string JoinArguments(int argc, const char* const* argv);

// The verb the line ends in. The text after each "-", "/" or blank, and the
// whole line, is compared with the verbs without regard to case, so a verb
// counts only as the last word ("KeyGen", "-KeyGen", "/Service"); a verb
// followed by anything else is no verb.
Verb ParseVerb(std::string_view commandLine);

}  // namespace qv
