// One libvterm screen cell -> the 4-byte console cell the server draws:
// a code page 437 character byte and a console attribute word.
#pragma once

#include <vterm.h>

#include <cstdint>

namespace qv {

struct ConsoleCell {
    uint8_t character;
    uint16_t attribute;
    bool operator==(const ConsoleCell&) const = default;
};

// The code page 437 byte of a character: printable ASCII as is, box drawing
// and block characters to their code page 437 bytes (so the server's line
// drawing applies), anything else "?". An empty cell is a space. Never a
// control byte, so nothing the server passes on can steer the client's
// terminal.
uint8_t Cp437Byte(uint32_t codepoint);

// A colour as a console colour index 0-15 (bit 0 blue, 1 green, 2 red,
// 3 intensity). ANSI indexes 0-7 are reordered, 8-15 are 0-7 with intensity,
// the 256-colour cube, the grey ramp and direct colours take the nearest
// console colour. The default colour gives `defaultIndex`.
uint8_t ConsoleColour(const VTermColor& colour, uint8_t defaultIndex);

// Foreground in bits 0-3 (bold sets the intensity bit 3), background in bits
// 4-7 (bit 7 the background intensity, which the server ignores); default
// colours are light grey on black; reverse video swaps the two.
ConsoleCell ToConsoleCell(const VTermScreenCell& cell);

}  // namespace qv
