/*
 * Collects bytes into message_ across Feed calls until a message is whole. It reads the message's
 * four-byte big-endian type and waits for one value byte only when the type carries one.
 */
#include "cmdterm/KeyMessageDecoder.h"

#include "cmdterm/LinkProtocol.h"

namespace qv {

namespace {

bool HasArgument(uint32_t type) {
    return type >= consolelink::kKeyCharacter && type <= consolelink::kKeyAlt;
}

}  // namespace

void KeyMessageDecoder::Feed(const uint8_t* data, size_t size, std::vector<KeyEvent>& out) {
    for (size_t i = 0; i < size; ++i) {
        message_[length_++] = data[i];
        if (length_ < 4) continue;
        // Big-endian: bytes 00 00 04 01 give 1025.
        const uint32_t type = uint32_t{message_[0]} << 24 | uint32_t{message_[1]} << 16 |
                              uint32_t{message_[2]} << 8 | message_[3];
        if (HasArgument(type) && length_ < 5) continue;
        // Four-byte messages get value 0.
        const uint8_t value = length_ == 5 ? message_[4] : 0;
        // Reset before the switch, so unknown types are dropped and the next byte starts a fresh
        // message.
        length_ = 0;
        switch (type) {
            case consolelink::kKeyCharacter:
                out.push_back({KeyEvent::Kind::Character, value});
                break;
            case consolelink::kKeyExtended:
                out.push_back({KeyEvent::Kind::ExtendedKey, value});
                break;
            case consolelink::kKeyVirtual:
                out.push_back({KeyEvent::Kind::VirtualKey, value});
                break;
            case consolelink::kKeyAlt:
                out.push_back({KeyEvent::Kind::AltCharacter, value});
                break;
            case consolelink::kStop:
                out.push_back({KeyEvent::Kind::Stop, 0});
                break;
            default:
                break;
        }
    }
}

}  // namespace qv
