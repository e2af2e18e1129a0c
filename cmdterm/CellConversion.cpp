/*
 * Turns a libvterm screen cell into a console cell: Cp437Byte maps the first code point,
 * ConsoleColour maps each colour to a 4-bit console index, and ToConsoleCell packs both indexes
 * into the attribute. Basic ANSI colours are reordered bit for bit, while 256-colour indexes and
 * direct RGB go to the nearest of the 16 palette entries. No state is kept, so the functions may
 * be called in any order.
 */
#include "cmdterm/CellConversion.h"

#include <utility>

namespace qv {

namespace {

struct Cp437Entry {
    uint16_t codepoint;
    uint8_t byte;
};

// The box drawing and block characters of code page 437, by code point.
constexpr Cp437Entry kCp437Graphics[] = {
    {0x2500, 0xC4}, {0x2502, 0xB3}, {0x250C, 0xDA}, {0x2510, 0xBF}, {0x2514, 0xC0}, {0x2518, 0xD9},
    {0x251C, 0xC3}, {0x2524, 0xB4}, {0x252C, 0xC2}, {0x2534, 0xC1}, {0x253C, 0xC5}, {0x2550, 0xCD},
    {0x2551, 0xBA}, {0x2552, 0xD5}, {0x2553, 0xD6}, {0x2554, 0xC9}, {0x2555, 0xB8}, {0x2556, 0xB7},
    {0x2557, 0xBB}, {0x2558, 0xD4}, {0x2559, 0xD3}, {0x255A, 0xC8}, {0x255B, 0xBE}, {0x255C, 0xBD},
    {0x255D, 0xBC}, {0x255E, 0xC6}, {0x255F, 0xC7}, {0x2560, 0xCC}, {0x2561, 0xB5}, {0x2562, 0xB6},
    {0x2563, 0xB9}, {0x2564, 0xD1}, {0x2565, 0xD2}, {0x2566, 0xCB}, {0x2567, 0xCF}, {0x2568, 0xD0},
    {0x2569, 0xCA}, {0x256A, 0xD8}, {0x256B, 0xD7}, {0x256C, 0xCE}, {0x2580, 0xDF}, {0x2584, 0xDC},
    {0x2588, 0xDB}, {0x258C, 0xDD}, {0x2590, 0xDE}, {0x2591, 0xB0}, {0x2592, 0xB1}, {0x2593, 0xB2},
    {0x25A0, 0xFE},
};

struct Rgb {
    int r, g, b;
};

// The console's 16 colours, by console index.
constexpr Rgb kConsolePalette[16] = {
    {0, 0, 0},     {0, 0, 128},     {0, 128, 0},     {0, 128, 128},   {128, 0, 0}, {128, 0, 128},
    {128, 128, 0}, {192, 192, 192}, {128, 128, 128}, {0, 0, 255},     {0, 255, 0}, {0, 255, 255},
    {255, 0, 0},   {255, 0, 255},   {255, 255, 0},   {255, 255, 255},
};

// The smallest squared RGB distance wins, with the lower index kept on a tie. Example: {0, 0, 95}
// is 9025 from index 0 and 1089 from index 1, so index 1 is chosen.
uint8_t NearestConsoleColour(Rgb c) {
    uint8_t best = 0;
    long bestDistance = -1;
    for (uint8_t i = 0; i < 16; ++i) {
        const Rgb& p = kConsolePalette[i];
        long d = long{c.r - p.r} * (c.r - p.r) + long{c.g - p.g} * (c.g - p.g) +
                 long{c.b - p.b} * (c.b - p.b);
        if (bestDistance < 0 || d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

// xterm's 256-colour palette above the 16 basic colours.
Rgb ExtendedIndexRgb(uint8_t index) {
    // Grey ramp 232-255: index 232 gives 8 and index 255 gives 238 on each channel.
    if (index >= 232) {
        int level = 8 + 10 * (index - 232);
        return {level, level, level};
    }
    // Reached only for 16-231: i holds base-6 red, green and blue digits. Example: 196 gives i
    // 180, digits 5, 0, 0, so {255, 0, 0}.
    int i = index - 16;
    auto level = [](int v) { return v == 0 ? 0 : 55 + 40 * v; };
    return {level(i / 36), level(i / 6 % 6), level(i % 6)};
}

// ANSI order has red in bit 0 and blue in bit 2; the console the other way.
uint8_t AnsiToConsole(uint8_t ansi) {
    // Swaps bits 0 and 2 and keeps bit 1: ANSI 1 (red) becomes 4, and ANSI 3 becomes 6.
    return static_cast<uint8_t>((ansi & 1) << 2 | (ansi & 2) | (ansi & 4) >> 2);
}

}  // namespace

uint8_t Cp437Byte(uint32_t codepoint) {
    if (codepoint == 0) return ' ';
    if (codepoint >= 0x20 && codepoint < 0x7F) return static_cast<uint8_t>(codepoint);
    for (const Cp437Entry& e : kCp437Graphics)
        if (e.codepoint == codepoint) return e.byte;
    return '?';
}

uint8_t ConsoleColour(const VTermColor& colour, uint8_t defaultIndex) {
    if (VTERM_COLOR_IS_DEFAULT_FG(&colour) || VTERM_COLOR_IS_DEFAULT_BG(&colour))
        return defaultIndex;
    if (VTERM_COLOR_IS_INDEXED(&colour)) {
        uint8_t index = colour.indexed.idx;
        if (index < 8) return AnsiToConsole(index);
        // Example: index 9 becomes AnsiToConsole(1) = 4 plus intensity, giving 12.
        if (index < 16) return static_cast<uint8_t>(AnsiToConsole(index - 8) | 8);
        return NearestConsoleColour(ExtendedIndexRgb(index));
    }
    return NearestConsoleColour({colour.rgb.red, colour.rgb.green, colour.rgb.blue});
}

ConsoleCell ToConsoleCell(const VTermScreenCell& cell) {
    uint8_t foreground = ConsoleColour(cell.fg, 7);
    uint8_t background = ConsoleColour(cell.bg, 0);
    // The swap comes before bold, so bold brightens whichever colour ends up in front: default
    // colours with bold and reverse give attribute 0x78.
    if (cell.attrs.reverse) std::swap(foreground, background);
    if (cell.attrs.bold) foreground |= 8;
    return {Cp437Byte(cell.chars[0]), static_cast<uint16_t>(foreground | background << 4)};
}

}  // namespace qv
