/*
 * Checks the INI reader and writer, always working from literal text, so no files are involved.
 * The tests cover lookups by section and key, string copies cut to a buffer size with a fallback,
 * and integer parsing that keeps the fallback on bad input. They also check that writer output
 * reads back unchanged and that IniSetValue edits a single key while leaving the rest of the text
 * as it was.
 */
#include "service/IniFile.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace qv {
namespace {

// The sample mixes CRLF and LF endings and puts a key before any section. It repeats a key, and
// adds a second section whose name differs from the first only in case. It ends without a line
// terminator, so the last line must still be read.
const char kSample[] =
    "; comment line\r\n"
    "Orphan=before any section\r\n"
    "[Telnet Server]\r\n"
    "  Port =  23  \r\n"
    "Banner=\"  padded  \"\r\n"
    "Single='quoted'\r\n"
    "Half=\"open\r\n"
    "Empty=\r\n"
    "NoEquals\r\n"
    "Port=99\r\n"
    "Path=C:\\x=y\r\n"
    "[telnet server]\r\n"
    "Later=hidden\r\n"
    "[ Other ]\n"
    "Key=last line without terminator";

TEST(IniFile, LookupFollowsProfileRules) {
    IniFile ini(kSample);
    struct Case {
        const char* section;
        const char* key;
        const char* expected;  // nullptr: not found
    } cases[] = {
        {"Telnet server", "Port", "23"},            // names trimmed, case-insensitive
        {"TELNET SERVER", "port", "23"},            // first key of a name wins
        {"Telnet server", "Banner", "  padded  "},  // quotes keep blanks
        {"Telnet server", "Single", "quoted"},
        {"Telnet server", "Half", "\"open"},  // unmatched quote stays
        {"Telnet server", "Empty", ""},
        {"Telnet server", "NoEquals", nullptr},
        {"Telnet server", "Path", "C:\\x=y"},  // only the first "=" splits
        {"Telnet server", "Later", nullptr},   // repeated section is ignored
        {"Telnet server", "Orphan", nullptr},
        {"Other", "Key", "last line without terminator"},
        {"Missing", "Key", nullptr},
    };
    // Rows that expect no value check only has_value. The streamed section/key pair shows which
    // row failed.
    for (const Case& c : cases) {
        auto found = ini.Find(c.section, c.key);
        if (c.expected == nullptr) {
            EXPECT_FALSE(found.has_value()) << c.section << "/" << c.key;
        } else {
            ASSERT_TRUE(found.has_value()) << c.section << "/" << c.key;
            EXPECT_EQ(*found, c.expected) << c.section << "/" << c.key;
        }
    }
    // The two sections are the first Telnet Server and Other. The lowercase repeat of the header
    // adds none, and the lines before the first header form no section.
    EXPECT_EQ(ini.SectionCount(), 2u);
}

// The size counts a terminator, as a C buffer would. Size 5 gives four characters of the value,
// and size 4 gives three of the fallback. Size 0 gives an empty string rather than the fallback.
TEST(IniFile, GetStringCutsToBufferAndFallsBack) {
    IniFile ini("[S]\nLong=abcdefghij\n");
    EXPECT_EQ(ini.GetString("S", "Long", "x", 5), "abcd");
    EXPECT_EQ(ini.GetString("S", "Long", "x", 100), "abcdefghij");
    EXPECT_EQ(ini.GetString("S", "Missing", "fallback", 100), "fallback");
    EXPECT_EQ(ini.GetString("S", "Missing", "fallback", 4), "fal");
    EXPECT_EQ(ini.GetString("S", "Long", "x", 0), "");
}

TEST(IniFile, GetIntKeepsFallbackForMissingOrDamagedValues) {
    struct Case {
        const char* value;  // nullptr: key absent
        int32_t expected;
    } cases[] = {
        {nullptr, 77},
        {"22", 22},
        {"-5", -5},
        {"+8", 8},
        {"22abc", 22},
        {"abc", 77},
        {"", 77},
        {"-", 77},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", 77},
        {"99999999999999999999999", 77},
        {"-2147483649", 77},
    };
    // Digits followed by letters parse as far as they go, so 22abc gives 22. Values one step
    // outside the int32 range, 2147483648 and -2147483649, keep the fallback 77.
    for (const Case& c : cases) {
        std::string text = "[S]\n";
        // A null value leaves the section empty, so the key is absent rather than blank.
        if (c.value != nullptr) text += std::string("K=") + c.value + "\n";
        IniFile ini(text);
        EXPECT_EQ(ini.GetInt("S", "K", 77), c.expected) << (c.value ? c.value : "(absent)");
    }
}

// The values include blanks at either end, both quote kinds and an unmatched quote. The reader
// would otherwise trim or strip these, so the writer must encode them for the round trip to hold.
TEST(IniFile, WriterOutputReadsBackUnchanged) {
    const std::string values[] = {
        "plain", "", "  leading", "trailing\t", "\"quoted\"", "'single'", "a=b;c", "\"half",
    };
    IniWriter w;
    w.Section("S");
    for (size_t i = 0; i < std::size(values); ++i) w.Key("K" + std::to_string(i), values[i]);
    w.Key("Number", -42);
    w.Key("Broken", "first\r\nForged=1");
    IniFile ini(w.Text());
    for (size_t i = 0; i < std::size(values); ++i) {
        EXPECT_EQ(ini.Find("S", "K" + std::to_string(i)).value_or("(missing)"), values[i]);
    }
    EXPECT_EQ(ini.GetInt("S", "Number", 0), -42);
    // A line break cannot end the line early and forge a key.
    EXPECT_EQ(ini.Find("S", "Broken").value_or("(missing)"), "first");
    EXPECT_FALSE(ini.Find("S", "Forged").has_value());
    // The first fourteen bytes fix the layout: the header first, LF endings, no blanks around "=",
    // and keys in the order they were added.
    EXPECT_EQ(w.Text().substr(0, 14), "[S]\nK0=plain\nK");
}

// Each row compares IniSetValue's whole result. The key is matched without regard to case and
// takes the given spelling. A new key goes after the section's last key, before any blank line,
// and reuses the input's line ending. A missing section is appended with LF. Only the first
// section of a repeated name is edited.
TEST(IniFile, SetValueChangesOneKeyAndKeepsTheRest) {
    struct Case {
        const char* name;
        const char* before;
        const char* after;
    } cases[] = {
        {"replace", "; keep\n[A]\nX=1\n[Automatic updates]\nupdatelastmessageid=3\nY=2\n",
         "; keep\n[A]\nX=1\n[Automatic updates]\nUpdateLastMessageID=9\nY=2\n"},
        {"add to section", "[Automatic updates]\nY=2\n\n[B]\nZ=1\n",
         "[Automatic updates]\nY=2\nUpdateLastMessageID=9\n\n[B]\nZ=1\n"},
        {"add to last section without newline", "[Automatic updates]\r\nY=2",
         "[Automatic updates]\r\nY=2\r\nUpdateLastMessageID=9\r\n"},
        {"add section", "[A]\nX=1", "[A]\nX=1\n[Automatic updates]\nUpdateLastMessageID=9\n"},
        {"empty file", "", "[Automatic updates]\nUpdateLastMessageID=9\n"},
        {"only first section of the name",
         "[Automatic updates]\nY=2\n[automatic updates]\nUpdateLastMessageID=1\n",
         "[Automatic updates]\nY=2\nUpdateLastMessageID=9\n[automatic updates]\n"
         "UpdateLastMessageID=1\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IniSetValue(c.before, "Automatic updates", "UpdateLastMessageID", "9"), c.after)
            << c.name;
    }
}

}  // namespace
}  // namespace qv
