// CLineBuffer: local echo and simple line editing for a shell that has no
// terminal of its own. Every byte the client types goes through Input(); the
// owner then sends Echo() back to the client and Lines() to the process and
// empties both.
#pragma once

#include <cstdint>

#include "wire/PacketBuffer.h"

namespace qv {

class CLineBuffer {
  public:
    static constexpr int kLineSize = 256;
    static constexpr int kMaxLength = 250;

    // Erase mode 1 wipes the typed line from the client's screen on Enter.
    explicit CLineBuffer(int eraseMode);
    ~CLineBuffer();
    CLineBuffer(const CLineBuffer&) = delete;
    CLineBuffer& operator=(const CLineBuffer&) = delete;

    void Input(uint8_t byte);

    PacketBuffer& Echo() { return echo_; }
    PacketBuffer& Lines() { return lines_; }
    int Length() const { return length_; }
    int Cursor() const { return cursor_; }
    const char* Line() const { return line_; }

  private:
    void EchoRubout(int times);
    void EchoBackspaces(int times);
    void Character(uint8_t byte);

    char line_[kLineSize] = {};
    int length_ = 0;
    int cursor_ = 0;
    int eraseMode_;
    bool escape_ = false;
    bool sequence_ = false;
    PacketBuffer echo_;
    PacketBuffer lines_;
};

}  // namespace qv
