// Where the settings file, the default public-key folder and the default log
// file live.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The directory named by the environment variable QUORVEL_HOME when it is set
// and not empty (made absolute against the working directory), otherwise the
// directory of the running executable. Always ends in "/"; empty when neither
// can be found (the installation then counts as not found).
std::string ProgramDirectory();

// `directory` with a "/" appended unless it is empty or already ends in one.
std::string WithTrailingSlash(std::string_view directory);

}  // namespace qv
