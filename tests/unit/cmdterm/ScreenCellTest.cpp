// What the shell prints -> the console cells the server draws.
#include <gtest/gtest.h>

#include <string>

#include "cmdterm/CellConversion.h"
#include "cmdterm/VirtualScreen.h"

namespace qv {
namespace {

ConsoleCell FirstCellAfter(const std::string& output) {
    VirtualScreen screen;
    EXPECT_TRUE(screen.Valid());
    screen.Write(output.data(), output.size());
    ConsoleScreen cells;
    screen.Read(cells);
    return cells.Get(0, 0);
}

TEST(ScreenCell, AttributesFollowTheConsoleColourOrder) {
    struct Case {
        const char* output;
        uint8_t character;
        uint16_t attribute;
    } cases[] = {
        {"A", 'A', 0x07},                    // default colours: light grey on black
        {"\x1b[31mA", 'A', 0x04},            // ANSI red -> console red (4)
        {"\x1b[32mA", 'A', 0x02},            // green
        {"\x1b[33mA", 'A', 0x06},            // yellow = red + green
        {"\x1b[34mA", 'A', 0x01},            // ANSI blue -> console blue (1)
        {"\x1b[35mA", 'A', 0x05},            // magenta
        {"\x1b[36mA", 'A', 0x03},            // cyan
        {"\x1b[30;47mA", 'A', 0x70},         // black on white
        {"\x1b[37;44mA", 'A', 0x17},         // white on blue
        {"\x1b[1;37;44mA", 'A', 0x1F},       // bold sets the intensity bit
        {"\x1b[91mA", 'A', 0x0C},            // bright red
        {"\x1b[104mA", 'A', 0x97},           // bright blue background: base colour + bit 7
        {"\x1b[7mA", 'A', 0x70},             // reverse of the defaults
        {"\x1b[7;31;42mA", 'A', 0x42},       // reverse swaps the colours
        {"\x1b[1;7;31;42mA", 'A', 0x4A},     // bold brightens the drawn text
        {"\x1b[38;5;196mA", 'A', 0x0C},      // 256-colour red -> nearest: bright red
        {"\x1b[38;5;21mA", 'A', 0x09},       // 256-colour blue
        {"\x1b[38;5;244mA", 'A', 0x08},      // grey ramp -> dark grey
        {"\x1b[38;2;0;128;0mA", 'A', 0x02},  // direct colour
        {"\x1b[31m\x1b[0mA", 'A', 0x07},     // reset
        {"", ' ', 0x07},                     // an untouched cell
        {"\x1b[41m\x1b[2J", ' ', 0x47},      // erase with a background colour
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.output)));
        ConsoleCell cell = FirstCellAfter(c.output);
        EXPECT_EQ(cell.character, c.character);
        EXPECT_EQ(cell.attribute, c.attribute);
    }
}

TEST(ScreenCell, CharactersBecomeCodePage437Bytes) {
    struct Case {
        const char* utf8;
        uint8_t byte;
    } cases[] = {
        {"a", 'a'},
        {"~", '~'},
        {"\xe2\x94\x8c", 0xDA},  // ┌
        {"\xe2\x94\x80", 0xC4},  // ─
        {"\xe2\x94\x90", 0xBF},  // ┐
        {"\xe2\x94\x82", 0xB3},  // │
        {"\xe2\x94\x94", 0xC0},  // └
        {"\xe2\x94\x98", 0xD9},  // ┘
        {"\xe2\x95\x94", 0xC9},  // ╔
        {"\xe2\x95\x90", 0xCD},  // ═
        {"\xe2\x95\x97", 0xBB},  // ╗
        {"\xe2\x95\x91", 0xBA},  // ║
        {"\xe2\x94\xbc", 0xC5},  // ┼
        {"\xe2\x96\x88", 0xDB},  // █
        {"\xe2\x96\x91", 0xB0},  // ░
        {"\xc3\xa9", '?'},       // é: not in the mirrored set
        {"\xe2\x86\x90", '?'},   // ←: CP437 0x1B would be ESC on the client
        {"\xe4\xb8\xad", '?'},   // a wide character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(FirstCellAfter(c.utf8).character, c.byte);
    }
    // Programs that draw boxes with the DEC line drawing set (curses on
    // TERM=xterm) get the same bytes.
    VirtualScreen screen;
    const std::string dec = "\x1b(0lqkx\x1b(Bq";
    screen.Write(dec.data(), dec.size());
    ConsoleScreen cells;
    screen.Read(cells);
    const uint8_t expected[] = {0xDA, 0xC4, 0xBF, 0xB3, 'q'};
    for (int column = 0; column < 5; ++column)
        EXPECT_EQ(cells.Get(0, column).character, expected[column]) << column;

    for (uint32_t control = 0; control < 0x20; ++control)
        EXPECT_GE(Cp437Byte(control), 0x20) << control;
    EXPECT_EQ(Cp437Byte(0x7F), '?');
    EXPECT_EQ(Cp437Byte(0x110000), '?');
}

TEST(ScreenCell, ScreenShowsWhatTheProgramDrew) {
    VirtualScreen screen;
    ASSERT_TRUE(screen.Valid());
    EXPECT_FALSE(screen.TakeChanged());
    const std::string text = "one\r\ntwo\x1b[25;80HZ\x1b[3;5H";
    screen.Write(text.data(), text.size());
    EXPECT_TRUE(screen.TakeChanged());
    EXPECT_FALSE(screen.TakeChanged());
    ConsoleScreen cells;
    screen.Read(cells);
    EXPECT_EQ(cells.Get(0, 0).character, 'o');
    EXPECT_EQ(cells.Get(1, 2).character, 'o');
    EXPECT_EQ(cells.Get(24, 79).character, 'Z');
    EXPECT_EQ(cells.Get(0, 3).character, ' ');
    EXPECT_EQ(screen.CursorRow(), 2);
    EXPECT_EQ(screen.CursorColumn(), 4);
    EXPECT_TRUE(screen.CursorVisible());
    const std::string hide = "\x1b[?25l";
    screen.Write(hide.data(), hide.size());
    EXPECT_TRUE(screen.TakeChanged());
    EXPECT_FALSE(screen.CursorVisible());
}

}  // namespace
}  // namespace qv
