// Replaces a file's contents as one step: the bytes go to a new file beside
// it, which is then renamed over the old one. Readers see the old file or the
// new one, never a part; a failure leaves the old file as it was; and a
// program that is running from the old file is not disturbed.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace qv {

// 0 or the errno of the failing step.
int ReplaceFileContents(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace qv
