// The two translations of the console host engine, as pure state machines:
// client key bytes -> key messages for the console host, and changed screen
// rows -> terminal output (ANSI sequences) for the client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/PacketBuffer.h"

namespace qv {

// Key messages sent to the console host (type, then one byte).
enum : uint32_t {
    kKeyCharacter = 1025,
    kKeyExtended = 1026,
    kKeyVirtual = 1027,
    kKeyAlt = 1028,
};

// Turns the client's bytes into key messages. Escape sequences may arrive
// split over several calls; a partial one is kept.
class KeyTranslator {
  public:
    // Consumes all of input; appends the messages to out.
    void Translate(PacketBuffer& input, PacketBuffer& out);
    bool Pending() const { return !escape_.empty(); }

  private:
    void Message(PacketBuffer& out, uint32_t type, uint8_t value);
    std::string escape_;
    uint8_t previous_ = 0;
};

// Draws rows of the console host's 80 x 25 screen on the client's terminal,
// emitting colour, bold and line drawing changes only where they change.
class RowRenderer {
  public:
    static constexpr int kColumns = 80;
    static constexpr int kRows = 25;
    static constexpr size_t kCellBytes = 4;

    // cells: 80 cells of 4 bytes (character, unused, attribute little-endian).
    void Row(int row, int lastChangedColumn, const uint8_t* cells, std::string& out);

  private:
    int foreground_ = 7;
    int background_ = 0;
    bool bold_ = false;
    bool lineDrawing_ = false;
};

// The DEC special graphics character for a code page 437 byte, or 0.
char LineDrawingCharacter(uint8_t byte);

}  // namespace qv
