/*
 * Checks KeyTranslator, which turns terminal input bytes into typed key messages, and RowRenderer,
 * which turns rows of console cells into escape-sequence text. The Translate helper feeds bytes
 * through PacketBuffer and reads back records of a 4-byte type and a 1-byte code. KeyTranslator
 * keeps a partly received escape sequence across calls and reports it through Pending.
 */
#include "sshd/ConsoleTranslate.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qv {
namespace {

using Messages = std::vector<std::pair<uint32_t, int>>;

Messages Translate(KeyTranslator& t, const std::string& bytes) {
    PacketBuffer in, out;
    in.PutText(bytes);
    t.Translate(in, out);
    Messages m;
    // Each message takes 5 bytes, so reading stops once fewer than 5 remain.
    while (out.Length() >= 5) {
        uint32_t type = out.GetInt();
        m.push_back({type, out.GetByte()});
    }
    return m;
}

// Plain bytes become type 1025 messages, and CR LF counts as one. ESC followed by a letter gives
// two type 1028 messages, ESC followed by a digit gives two type 1025 messages, and a sequence
// with two numbers ending in "~" gives none. Each complete input must leave nothing pending.
TEST(KeyTranslator, Table) {
    struct Case {
        const char* name;
        std::string bytes;
        Messages expected;
    };
    const Case cases[] = {
        {"letters and Enter", "ls\r", {{1025, 'l'}, {1025, 's'}, {1025, 13}}},
        {"CR LF is one Enter", "a\r\n", {{1025, 'a'}, {1025, 13}}},
        {"up arrow", "\x1b[A", {{1026, 38}}},
        {"left arrow", "\x1b[D", {{1026, 37}}},
        {"F1 in SS3 form", "\x1bOP", {{1027, 0x70}}},
        {"F5", "\x1b[15~", {{1027, 0x74}}},
        {"F6", "\x1b[17~", {{1027, 0x75}}},
        {"F12", "\x1b[24~", {{1027, 0x7B}}},
        {"home, end, page up, page down",
         "\x1b[1~\x1b[4~\x1b[5~\x1b[6~",
         {{1026, 36}, {1026, 35}, {1026, 33}, {1026, 34}}},
        {"insert and delete by the formula", "\x1b[2~\x1b[3~", {{1027, 103}, {1027, 104}}},
        {"Alt+x", "\x1bx", {{1028, 27}, {1028, 'x'}}},
        {"ESC and a digit",
         "\x1b"
         "1",
         {{1025, 27}, {1025, '1'}}},
        {"text before an escape goes in one batch",
         "ab\x1b[C",
         {{1025, 'a'}, {1025, 'b'}, {1026, 39}}},
        {"private mode parameter skipped", "\x1b[?1A", {{1026, 38}}},
        {"two numbers with tilde is nothing", "\x1b[1;2~", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyTranslator t;
        EXPECT_EQ(Translate(t, c.bytes), c.expected);
        EXPECT_FALSE(t.Pending());
    }
}

// Nothing is emitted until the closing "~" arrives, and the byte that follows it is then handled
// normally in the same call.
TEST(KeyTranslator, SequenceSplitOverCalls) {
    KeyTranslator t;
    EXPECT_EQ(Translate(t, "\x1b["), Messages{});
    EXPECT_TRUE(t.Pending());
    EXPECT_EQ(Translate(t, "1"), Messages{});
    EXPECT_EQ(Translate(t, "5~x"), (Messages{{1027, 0x74}, {1025, 'x'}}));
    // An unfinished sequence with more than 20 bytes behind it drops them.
    KeyTranslator u;
    EXPECT_EQ(Translate(u, "\x1b[1" + std::string(30, '2')), Messages{});
}

// Builds 80 cells of 4 bytes each: the character at offset 0, zero at offset 1 and the attribute,
// low byte first, at offsets 2 and 3. Characters past the end of text become spaces.
std::vector<uint8_t> RowOf(const std::string& text, uint16_t attr) {
    std::vector<uint8_t> cells(80 * 4, 0);
    for (int i = 0; i < 80; ++i) {
        cells[i * 4] = i < static_cast<int>(text.size()) ? static_cast<uint8_t>(text[i]) : ' ';
        cells[i * 4 + 2] = static_cast<uint8_t>(attr);
        cells[i * 4 + 3] = static_cast<uint8_t>(attr >> 8);
    }
    return cells;
}

TEST(RowRenderer, RowsColoursBoldAndLineDrawing) {
    {
        RowRenderer r;
        std::string out;
        auto cells = RowOf("0123456789abcdef", 7);
        // The second argument is an inclusive last column: columns 4 to 9 on row 4 give the cursor
        // move "5;1H" (1-based) followed by ten characters.
        r.Row(4, 9, cells.data(), out);
        // The renderer starts at white on black: plain text needs no colour.
        EXPECT_EQ(out, "\x1b[5;1H0123456789");
    }
    {
        RowRenderer r;
        std::string out;
        auto cells = RowOf("ab", 7);
        cells[4 + 2] = 0x1F;  // second cell bright white on blue
        r.Row(0, 1, cells.data(), out);
        // Only the changed cell emits codes: bold first, then background and foreground.
        EXPECT_EQ(out, "\x1b[1;1Ha\x1b[1m\x1b[44;37mb");
    }
    {
        RowRenderer r;
        std::string out;
        std::string box = "\xC9\xCD\xBBz";
        auto cells = RowOf(box, 7);
        r.Row(2, 3, cells.data(), out);
        // The three high bytes come out as letters between charset-switch sequences, and the
        // colour is sent again after switching back.
        EXPECT_EQ(out, "\x1b[3;1H\x1b(0\x1b[40;37mlqk\x1b(A\x1b[40;37mz");
    }
}

}  // namespace
}  // namespace qv
