// The console host helper program (qenCmdTerm) carried inside the server
// executable. Programs that link the image (see qv_embed_console_helper in
// the build) get its bytes; others get an empty span, and console engine 1
// then cannot start shells.
#pragma once

#include <cstdint>
#include <span>

namespace qv {

std::span<const uint8_t> ConsoleHelperImage();

}  // namespace qv
