// Splits the server's byte stream into key messages. Reads may end anywhere:
// the bytes of an incomplete message are kept until the rest arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

struct KeyEvent {
    enum class Kind {
        Character,     // 1025: the byte as typed
        ExtendedKey,   // 1026: a Windows virtual key code (enhanced key)
        VirtualKey,    // 1027: a Windows virtual key code
        AltCharacter,  // 1028: the byte with Alt held
        Stop,          // 1029
    };
    Kind kind;
    uint8_t value;  // 0 for Stop
    bool operator==(const KeyEvent&) const = default;
};

class KeyMessageDecoder {
  public:
    // Appends the event of every message completed by these bytes. A message
    // of any type other than 1025 to 1028 is four bytes (only its type), so
    // an unknown type is skipped as four bytes.
    void Feed(const uint8_t* data, size_t size, std::vector<KeyEvent>& out);
    // Bytes of an incomplete message held back.
    size_t Pending() const { return length_; }

  private:
    uint8_t message_[5] = {};
    size_t length_ = 0;
};

}  // namespace qv
