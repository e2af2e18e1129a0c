/*
 * Tests the encoders of messages sent to the server. AppendChangedRows compares a ConsoleScreen
 * with the copy last sent and appends one message of type 74, subtype 1, holding a 328-byte record
 * for each changed row; it then makes the copy equal to the screen. RowRecords parses that message
 * back and checks its header and every length, so the cases compare decoded records. AppendCursor
 * and AppendErrorReport are checked byte for byte.
 */
#include "cmdterm/LinkMessages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace qv {
namespace {

// The fields are in wire order: the last changed column comes before the row.
struct Record {
    uint32_t lastColumn, row;
    std::string characters;  // the 80 character bytes
    bool operator==(const Record&) const = default;
};

uint32_t Int(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Reads one 74/1 message the way the server does, checking every length.
std::vector<Record> RowRecords(const PacketBuffer& message) {
    const uint8_t* p = message.Data();
    const size_t size = message.Length();
    EXPECT_GE(size, 12u);
    if (size < 12) return {};
    EXPECT_EQ(Int(p), 74u);
    EXPECT_EQ(Int(p + 4), 1u);
    // The header is type, subtype, then body length. Each record is 8 bytes of column and row plus
    // 80 cells of 4 bytes, 328 bytes in all.
    const uint32_t length = Int(p + 8);
    EXPECT_EQ(length, size - 12);
    EXPECT_EQ(length % 328, 0u);
    std::vector<Record> records;
    // A trailing partial record is not read, because the modulo check above already reports it.
    for (size_t at = 12; at + 328 <= size; at += 328) {
        Record r{Int(p + at), Int(p + at + 4), {}};
        for (int c = 0; c < 80; ++c) {
            // The first byte of each 4-byte cell is the character; the attribute bytes after it
            // are not compared here.
            r.characters += static_cast<char>(p[at + 8 + c * 4]);
            EXPECT_EQ(p[at + 8 + c * 4 + 1], 0);  // the unused byte
        }
        records.push_back(r);
    }
    return records;
}

// Pads to 80 columns with spaces, the character of an untouched cell.
std::string Row(std::string start) {
    start.resize(80, ' ');
    return start;
}

TEST(RowUpdate, SendsChangedRowsWithTheirLastChangedColumn) {
    struct Change {
        int row, column;
        ConsoleCell cell;
    };
    struct Case {
        const char* name;
        std::vector<Change> changes;
        std::vector<Record> records;
    } cases[] = {
        {"nothing changed", {}, {}},
        {"one cell", {{0, 0, {'h', 7}}}, {{0, 0, Row("h")}}},
        {"rightmost change wins",
         {{3, 2, {'a', 7}}, {3, 9, {'b', 7}}},
         {{9, 3, Row("  a      b")}}},
        {"last column and last row", {{24, 79, {'z', 7}}}, {{79, 24, Row("").substr(0, 79) + "z"}}},
        {"attribute alone counts", {{5, 40, {' ', 0x1F}}}, {{40, 5, Row("")}}},
        {"rows in order",
         {{7, 1, {'x', 7}}, {2, 0, {'y', 7}}},
         {{0, 2, Row("y")}, {1, 7, Row(" x")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleScreen current, lastSent;
        for (const Change& ch : c.changes) current.Set(ch.row, ch.column, ch.cell);
        PacketBuffer out;
        // Returns the number of row records appended. In "rows in order" the change to row 7 comes
        // first, yet row 2 is sent first.
        int rows = AppendChangedRows(current, lastSent, out);
        EXPECT_EQ(rows, static_cast<int>(c.records.size()));
        if (c.records.empty()) {
            EXPECT_TRUE(out.Empty());
        } else {
            EXPECT_EQ(RowRecords(out), c.records);
        }
        // The call updates lastSent, so an immediate second call finds nothing and appends no
        // bytes.
        EXPECT_EQ(lastSent, current);
        PacketBuffer again;
        EXPECT_EQ(AppendChangedRows(current, lastSent, again), 0);
        EXPECT_TRUE(again.Empty());
    }
}

TEST(RowUpdate, CellsAreCharacterUnusedAttributeLittleEndian) {
    ConsoleScreen current, lastSent;
    current.Set(1, 0, {0xC9, 0x1F});
    current.Set(1, 1, {'Q', 0x0102});
    PacketBuffer out;
    ASSERT_EQ(AppendChangedRows(current, lastSent, out), 1);
    ASSERT_EQ(out.Length(), 12u + 328u);
    const uint8_t* cells = out.Data() + 12 + 8;
    // Each cell is character, zero, attribute low byte, attribute high byte. Attribute 0x0102
    // becomes 02 01, and the untouched third cell is a space with attribute 7.
    const uint8_t expected[] = {0xC9, 0, 0x1F, 0, 'Q', 0, 0x02, 0x01, ' ', 0, 7, 0};
    EXPECT_EQ(std::vector<uint8_t>(cells, cells + 12),
              std::vector<uint8_t>(expected, expected + 12));
}

TEST(LinkMessages, CursorAndErrorReports) {
    PacketBuffer cursor;
    AppendCursor(79, 24, cursor);
    // Type 0x402, then column 79 and row 24, each as four big-endian bytes.
    EXPECT_EQ(std::string(cursor.View()), std::string("\0\0\x04\x02\0\0\0\x4f\0\0\0\x18", 12));

    struct Case {
        const char* text;
        int error;
        std::string body;
    } cases[] = {
        {"Could not attach console", 0, "Could not attach console"},
        {"Failed to execute child process", ENOENT,
         std::string("Failed to execute child process: No such file or directory") + '\0'},
    };
    // With error 0 the body is the text alone. Otherwise ": ", the system's message for the error
    // and a terminating zero are appended, and the zero counts in the length.
    for (const Case& c : cases) {
        PacketBuffer out;
        AppendErrorReport(c.text, c.error, out);
        // Header of type 0x4a and subtype 0, then a four-byte big-endian body length, built here
        // from its low two bytes only.
        std::string expected("\0\0\0\x4a\0\0\0\0", 8);
        expected += static_cast<char>(0);
        expected += static_cast<char>(0);
        expected += static_cast<char>(c.body.size() >> 8);
        expected += static_cast<char>(c.body.size());
        expected += c.body;
        EXPECT_EQ(std::string(out.View()), expected);
    }
}

}  // namespace
}  // namespace qv
