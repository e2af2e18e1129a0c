/*
 * Keeps the screen as the server's raw 4-byte cells and encodes the link messages: changed rows,
 * cursor position and error text. AppendChangedRows compares against the caller's lastSent copy,
 * so that copy must persist between calls for updates to stay incremental.
 */
#include "cmdterm/LinkMessages.h"

#include <string.h>

#include <string>

namespace qv {

using namespace consolelink;

ConsoleScreen::ConsoleScreen() {
    for (int row = 0; row < kRows; ++row)
        for (int column = 0; column < kColumns; ++column)
            Set(row, column, {' ', kDefaultAttribute});
}

void ConsoleScreen::Set(int row, int column, ConsoleCell cell) {
    // There is no bounds check, so the caller keeps row and column in range. Example: row 1,
    // column 2 starts at (80 + 2) * 4 = 328.
    uint8_t* p = cells_.data() + (row * kColumns + column) * kCellBytes;
    p[0] = cell.character;
    // Byte 1 is always zero, and the attribute follows with its low byte first.
    p[1] = 0;
    p[2] = static_cast<uint8_t>(cell.attribute);
    p[3] = static_cast<uint8_t>(cell.attribute >> 8);
}

ConsoleCell ConsoleScreen::Get(int row, int column) const {
    const uint8_t* p = cells_.data() + (row * kColumns + column) * kCellBytes;
    return {p[0], static_cast<uint16_t>(p[2] | p[3] << 8)};
}

int AppendChangedRows(const ConsoleScreen& current, ConsoleScreen& lastSent, PacketBuffer& out) {
    PacketBuffer records;
    int rows = 0;
    for (int row = 0; row < kRows; ++row) {
        const uint8_t* now = current.Row(row);
        const uint8_t* before = lastSent.Row(row);
        // Scanning from the right makes the first mismatch the last changed column; only that
        // column and the whole row are sent.
        for (int column = kColumns - 1; column >= 0; --column) {
            if (memcmp(now + column * kCellBytes, before + column * kCellBytes, kCellBytes) == 0)
                continue;
            records.PutInt(static_cast<uint32_t>(column));
            records.PutInt(static_cast<uint32_t>(row));
            records.PutBytes(now, kRowBytes);
            ++rows;
            break;
        }
    }
    // Updated even if out is later dropped, so changes appended here are not found again by the
    // next call.
    lastSent = current;
    if (rows == 0) return 0;
    out.PutInt(kReport);
    out.PutInt(kReportRows);
    out.PutString(records.Data(), records.Length());
    return rows;
}

void AppendCursor(int column, int row, PacketBuffer& out) {
    out.PutInt(kCursor);
    out.PutInt(static_cast<uint32_t>(column));
    out.PutInt(static_cast<uint32_t>(row));
}

void AppendErrorReport(std::string_view text, int errorNumber, PacketBuffer& out) {
    std::string message(text);
    if (errorNumber != 0) {
        char buffer[256];
        message += ": ";
        // The GNU strerror_r returns its text, which need not be in buffer.
        message += strerror_r(errorNumber, buffer, sizeof buffer);
        message += '\0';
    }
    out.PutInt(kReport);
    out.PutInt(kReportError);
    out.PutString(message);
}

}  // namespace qv
