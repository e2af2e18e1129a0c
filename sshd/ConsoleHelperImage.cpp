#include "sshd/ConsoleHelperImage.h"

// Made by the linker from the helper executable; absent (null) in programs
// that do not link it.
extern "C" {
extern const uint8_t _binary_qenCmdTerm_start[] __attribute__((weak));
extern const uint8_t _binary_qenCmdTerm_end[] __attribute__((weak));
}

namespace qv {

std::span<const uint8_t> ConsoleHelperImage() {
    const uint8_t* start = _binary_qenCmdTerm_start;
    const uint8_t* end = _binary_qenCmdTerm_end;
    if (!start || !end || end <= start) return {};
    return {start, static_cast<size_t>(end - start)};
}

}  // namespace qv
