/*
 * Edits a single terminal line. Input takes bytes one at a time, changes line_ at cursor_ and
 * writes to echo_ the output that shows each edit on screen. Each CR moves the finished line into
 * lines_ followed by "\r\n". The escape_ and sequence_ flags track an ESC and an ESC [ prefix, so
 * that C and D move the cursor and ESC ESC clears the line. line_ stays zero-terminated after
 * every edit and is wiped on destruction.
 */
#include "wire/CLineBuffer.h"

#include <cstring>

namespace qv {

namespace {
constexpr uint8_t kBS = 8;
constexpr uint8_t kCR = 13;
constexpr uint8_t kESC = 27;
constexpr uint8_t kCtrlC = 3;

bool IsLetter(uint8_t b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}
}  // namespace

CLineBuffer::CLineBuffer(int eraseMode) : eraseMode_(eraseMode) {}

CLineBuffer::~CLineBuffer() {
    // Clears the typed text from the object's memory before it is released.
    SecureWipe(line_, sizeof line_);
}

void CLineBuffer::EchoRubout(int times) {
    for (int i = 0; i < times; ++i) echo_.PutText("\b \b");
}

void CLineBuffer::EchoBackspaces(int times) {
    for (int i = 0; i < times; ++i) echo_.PutByte(kBS);
}

void CLineBuffer::Input(uint8_t byte) {
    // After ESC [, bytes that are not letters are skipped and the first letter ends the sequence.
    // Only C (right) and D (left) act, and only while the cursor stays within 0..length_.
    if (sequence_) {
        if (!IsLetter(byte)) return;
        if (byte == 'C' && cursor_ < length_) {
            // Echoing the character under the cursor moves the terminal cursor past it without
            // changing the screen.
            echo_.PutByte(static_cast<uint8_t>(line_[cursor_]));
            ++cursor_;
        } else if (byte == 'D' && cursor_ > 0) {
            --cursor_;
            echo_.PutByte(kBS);
        }
        sequence_ = false;
        escape_ = false;
        return;
    }
    if (escape_) {
        if (byte == '[') {
            sequence_ = true;
            return;
        }
        // A second ESC echoes one rubout for each stored character and empties the line.
        if (byte == kESC) {
            EchoRubout(length_);
            length_ = cursor_ = 0;
            line_[0] = 0;
            escape_ = false;
            return;
        }
        escape_ = false;
        // Any other byte after ESC is typed as an ordinary character.
        Character(byte);
        return;
    }
    switch (byte) {
        case kBS:
            if (cursor_ > 0 && length_ > 0) {
                if (cursor_ == length_) {
                    --length_;
                    --cursor_;
                    line_[length_] = 0;
                    echo_.PutText("\b \b");
                } else {
                    // Deleting inside the line shifts the tail left by one. The echo is then a
                    // backspace, the new tail, a space over the old last column and rest + 1
                    // backspaces back: "abc" with the cursor at 2 becomes "ac" and echoes "\bc
                    // \b\b".
                    std::memmove(line_ + cursor_ - 1, line_ + cursor_, length_ - cursor_);
                    --length_;
                    --cursor_;
                    line_[length_] = 0;
                    int rest = length_ - cursor_;
                    echo_.PutByte(kBS);
                    echo_.PutBytes(line_ + cursor_, rest);
                    echo_.PutByte(' ');
                    EchoBackspaces(rest + 1);
                }
            }
            return;
        case kCR:
            // Echoing the tail first puts the terminal cursor at the end, so the rubouts erase the
            // whole line from the screen.
            if (eraseMode_ == 1) {
                echo_.PutBytes(line_ + cursor_, length_ - cursor_);
                EchoRubout(length_);
            }
            lines_.PutBytes(line_, length_);
            lines_.PutText("\r\n");
            length_ = cursor_ = 0;
            line_[0] = 0;
            return;
        case kESC:
            escape_ = true;
            return;
        default:
            Character(byte);
    }
}

void CLineBuffer::Character(uint8_t byte) {
    // Control bytes below 32 are dropped, except Ctrl-C, which is stored.
    if (byte < 32 && byte != kCtrlC) return;
    // At most kMaxLength characters are stored; later ones are dropped without echo.
    if (length_ > kMaxLength - 1) return;
    if (cursor_ == length_) {
        line_[length_++] = static_cast<char>(byte);
        ++cursor_;
        line_[length_] = 0;
        echo_.PutByte(byte);
        return;
    }
    // Inserting shifts the tail right, echoes from the new character to the end, then backspaces
    // over everything after it.
    std::memmove(line_ + cursor_ + 1, line_ + cursor_, length_ - cursor_);
    line_[cursor_] = static_cast<char>(byte);
    ++length_;
    line_[length_] = 0;
    echo_.PutBytes(line_ + cursor_, length_ - cursor_);
    ++cursor_;
    EchoBackspaces(length_ - cursor_);
}

}  // namespace qv
