// Messages qenCmdTerm sends to the server, and the screen they describe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "cmdterm/CellConversion.h"
#include "cmdterm/LinkProtocol.h"
#include "wire/PacketBuffer.h"

namespace qv {

// 80 x 25 console cells, row by row, 4 bytes each as the server reads them.
class ConsoleScreen {
  public:
    // Spaces with attribute 7: what the server starts from.
    ConsoleScreen();
    void Set(int row, int column, ConsoleCell cell);
    ConsoleCell Get(int row, int column) const;
    const uint8_t* Row(int row) const { return cells_.data() + row * consolelink::kRowBytes; }
    bool operator==(const ConsoleScreen&) const = default;

  private:
    std::array<uint8_t, consolelink::kScreenBytes> cells_;
};

// Appends one message 74/1 with a record for every row of `current` that
// differs from `lastSent` (the last changed column found from column 79
// down, then the whole row), and makes `lastSent` equal `current`. Appends
// nothing when no row differs. Returns the number of rows sent.
int AppendChangedRows(const ConsoleScreen& current, ConsoleScreen& lastSent, PacketBuffer& out);

// Message 1026: the cursor's column and row.
void AppendCursor(int column, int row, PacketBuffer& out);

// Message 74/0. With a system error number the text gets ": ", the system's
// text for it and one NUL, all counted in the length.
void AppendErrorReport(std::string_view text, int errorNumber, PacketBuffer& out);

}  // namespace qv
