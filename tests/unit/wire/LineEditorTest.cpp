/*
 * Tests CLineBuffer, a line editor fed one byte at a time, and WideText's conversions between
 * UTF-8 and UTF-16. Type runs a key string through a fresh editor and collects four things: the
 * echo it produced, the completed lines, the line still being edited and the cursor.
 */
#include "wire/CLineBuffer.h"
#include "wire/WideText.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

struct Result {
    std::string echo, lines, line;
    int cursor;
};

Result Type(const std::string& keys, int eraseMode = 0) {
    CLineBuffer ed(eraseMode);
    for (unsigned char c : keys) ed.Input(c);
    return {std::string(ed.Echo().View()), std::string(ed.Lines().View()), ed.Line(), ed.Cursor()};
}

TEST(CLineBuffer, EditingTable) {
    struct Case {
        const char* name;
        std::string keys;
        int eraseMode;
        std::string echo, lines, line;
        int cursor;
    };
    // The ESC [ D and ESC [ C sequences, which move the cursor left and right.
    const std::string L = "\x1b[D", R = "\x1b[C";
    // In "cursor left then insert", the cursor sits on c after the left move. Typing b echoes "bc"
    // and then one backspace to bring the terminal cursor back behind b, giving "ac\bbc\b". Ctrl-C
    // is stored as a character, so its cursor ends at 2.
    const Case cases[] = {
        {"plain typing and enter", "ab\r", 0, "ab", "ab\r\n", "", 0},
        {"backspace at end", "abc\b", 0, "abc\b \b", "", "ab", 2},
        {"backspace on empty line", "\b", 0, "", "", "", 0},
        {"cursor left then insert", "ac" + L + "b", 0, "ac\bbc\b", "", "abc", 2},
        {"cursor left at start is ignored", L, 0, "", "", "", 0},
        {"cursor right at end is ignored", "a" + R, 0, "a", "", "a", 1},
        {"cursor left and right", "ab" + L + R, 0, "ab\bb", "", "ab", 2},
        {"backspace inside the line", "abc" + L + "\b", 0, "abc\b\bc \b\b", "", "ac", 1},
        {"ESC ESC erases the line", "abc\x1b\x1b", 0, "abc\b \b\b \b\b \b", "", "", 0},
        {"ESC then a letter types it", "\x1bx", 0, "x", "", "x", 1},
        {"control bytes dropped, Ctrl-C kept", "a\x01\x03", 0, "a\x03", "", "a\x03", 2},
        {"non-letter inside a sequence is ignored", "a\x1b[1;D", 0, "a\b", "", "a", 0},
        {"other sequence letters are ignored", "a\x1b[Ab", 0, "ab", "", "ab", 2},
        {"erase mode 1 wipes the line on enter", "ab" + L + "\r", 1, "ab\bb\b \b\b \b", "ab\r\n",
         "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Type(c.keys, c.eraseMode);
        EXPECT_EQ(r.echo, c.echo);
        EXPECT_EQ(r.lines, c.lines);
        EXPECT_EQ(r.line, c.line);
        EXPECT_EQ(r.cursor, c.cursor);
    }
}

TEST(CLineBuffer, LineHoldsAtMost250Characters) {
    // Of the 300 x's only the first 250 are stored and echoed, and Enter still ends the line.
    Result r = Type(std::string(300, 'x') + "\r");
    EXPECT_EQ(r.lines, std::string(250, 'x') + "\r\n");
    EXPECT_EQ(r.echo, std::string(250, 'x'));
}

TEST(WideText, Conversions) {
    struct Case {
        std::string utf8;
        std::u16string wide;
        bool valid;
    };
    // For each invalid input the expected wide string and UTF-8 round trip are both empty, not
    // partial.
    const Case cases[] = {
        {"plain", u"plain", true},
        {"gr\xC3\xBC\xC3\x9F"
         "e",
         u"gr\u00FC\u00DFe", true},
        {"\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"\xC3", u"", false},          // truncated sequence
        {"\xC0\xAF", u"", false},      // overlong
        {"\xED\xA0\x80", u"", false},  // encoded surrogate
        {"", u"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        WideText t = WideText::FromUtf8(c.utf8);
        EXPECT_EQ(t.Wide(), c.wide);
        // Setting n to 99 first shows that Utf8 overwrites it.
        size_t n = 99;
        const char* back = t.Utf8(&n);
        EXPECT_EQ(std::string(back, n), c.valid ? c.utf8 : "");
    }
    // A lone high surrogate has no UTF-8 form, so the expected result is an empty string with n
    // set to 0.
    WideText lone(std::u16string(1, u'\xD800'));
    size_t n = 99;
    EXPECT_STREQ(lone.Utf8(&n), "");
    EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace qv
