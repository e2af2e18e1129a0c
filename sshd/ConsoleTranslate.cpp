/*
 * Implements both console translations. KeyTranslator::Translate passes plain client bytes on as
 * character messages. It gathers escape sequences in escape_ across calls until ParseParameters
 * finds a final character, then maps the sequence to an extended, virtual or Alt key message.
 * RowRenderer::Row turns one row of 4-byte cells into a cursor move and characters. Its bold,
 * colour and line-drawing state persists between rows and calls, so switches are sent only when a
 * cell differs from what was last sent.
 */
#include "sshd/ConsoleTranslate.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace qv {

namespace {

constexpr uint8_t kEsc = 27;
// Indexed by a cell attribute's three colour bits; the value is added to 30 (foreground) or 40
// (background). For example, bits 1 give 4, which becomes ESC[34m.
const int kColourMap[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct Parsed {
    std::vector<long> numbers;
    char final = 0;
};

// Runs of digits are numbers, a run starting with "?" is skipped, ";"
// separates, any other character is the final one (the last seen wins).
Parsed ParseParameters(std::string_view text) {
    Parsed p;
    size_t i = 0;
    while (i < text.size() && text[i] != '\0') {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            long n = 0;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
                // Accumulation stops once the value reaches 100000, so long digit runs cannot
                // overflow. For example, "1234567" yields 123456.
                if (n < 100000) n = n * 10 + (text[i] - '0');
                ++i;
            }
            p.numbers.push_back(n);
        } else if (c == '?') {
            ++i;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        } else if (c == ';') {
            ++i;
        } else {
            p.final = c;
            ++i;
        }
    }
    return p;
}

bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

void KeyTranslator::Message(PacketBuffer& out, uint32_t type, uint8_t value) {
    out.PutInt(type);
    out.PutByte(value);
}

void KeyTranslator::Translate(PacketBuffer& input, PacketBuffer& out) {
    while (!input.Empty()) {
        std::string_view rest = input.View();
        // When no sequence is pending, all bytes before the next ESC go out at once as character
        // messages. The CR LF merge below applies only on the byte-by-byte path, which is taken
        // when no ESC remains in the input. An ESC at the front falls through and starts a
        // sequence.
        if (escape_.empty()) {
            size_t esc = rest.find(static_cast<char>(kEsc));
            if (esc != std::string_view::npos && esc != 0) {
                for (size_t i = 0; i < esc; ++i)
                    Message(out, kKeyCharacter, static_cast<uint8_t>(rest[i]));
                previous_ = static_cast<uint8_t>(rest[esc - 1]);
                input.Consume(static_cast<uint32_t>(esc));
                continue;
            }
            if (esc == std::string_view::npos) {
                uint8_t b = input.GetByte();
                // CR LF from a client is one Enter.
                if (!(b == '\n' && previous_ == '\r')) Message(out, kKeyCharacter, b);
                previous_ = b;
                continue;
            }
        }
        // Sequence bytes are buffered one at a time. Nothing can be decided until the second byte
        // has arrived.
        escape_.push_back(static_cast<char>(input.GetByte()));
        if (escape_.size() < 2) continue;
        const char second = escape_[1];
        if (second == 'O' || second == '[') {
            size_t from = 2;
            // For ESC [ ?, parsing starts after the '?'.
            if (second == '[' && escape_.size() > 2 && escape_[2] == '?') from = 3;
            Parsed p =
                ParseParameters(std::string_view(escape_).substr(std::min(from, escape_.size())));
            // With no final character the sequence stays in escape_. If more than 20 input bytes
            // remain, they are discarded.
            if (p.final == 0) {
                // An unfinished sequence with much input behind it is noise.
                if (input.Length() > 20) input.Clear();
                continue;
            }
            if (second == 'O') {
                // ESC O followed by P through Y sends the final letter plus 32 as a virtual key.
                // For example, 'P' (80) gives 112.
                if (p.final >= 'P' && p.final <= 'Y')
                    Message(out, kKeyVirtual, static_cast<uint8_t>(p.final + 32));
            } else if (p.final == 'A' || p.final == 'B' || p.final == 'C' || p.final == 'D') {
                static const uint8_t kArrows[] = {38, 40, 39, 37};
                Message(out, kKeyExtended, kArrows[p.final - 'A']);
            } else if (p.final == '~' && p.numbers.size() == 1) {
                long n = p.numbers[0];
                if (n == 1 || n == 4 || n == 5 || n == 6) {
                    // Parameters 1, 4, 5 and 6 are looked up directly. Any other number is shifted
                    // down past 16 and 22, then 101 is added. For example, 11 gives 112 and 24
                    // gives 22 + 101 = 123.
                    static const uint8_t kKeys[] = {36, 0, 0, 35, 33, 34};
                    Message(out, kKeyExtended, kKeys[n - 1]);
                } else {
                    if (n > 16) --n;
                    if (n > 22) --n;
                    Message(out, kKeyVirtual, static_cast<uint8_t>((n + 101) % 256));
                }
            }
            escape_.clear();
        } else if (IsLetter(second)) {
            for (char c : escape_) Message(out, kKeyAlt, static_cast<uint8_t>(c));
            escape_.clear();
        } else {
            for (char c : escape_) Message(out, kKeyCharacter, static_cast<uint8_t>(c));
            escape_.clear();
        }
    }
}

// Several source bytes can map to the same graphics character. 0 means the byte is drawn as it is.
char LineDrawingCharacter(uint8_t b) {
    switch (b) {
        case 0x10:
            return 'z';
        case 0x11:
            return 'y';
        case 0x18:
        case 0xC1:
            return 'v';
        case 0x19:
        case 0xD1:
            return 'w';
        case 0xB0:
            return 'a';
        case 0xB3:
        case 0xBA:
        case 0xDB:
            return 'x';
        case 0xB4:
        case 0xB6:
            return 'u';
        case 0xBB:
        case 0xBF:
            return 'k';
        case 0xBC:
        case 0xD9:
            return 'j';
        case 0xC0:
        case 0xC8:
            return 'm';
        case 0xC3:
        case 0xC7:
            return 't';
        case 0xC4:
        case 0xCD:
            return 'q';
        case 0xC9:
        case 0xDA:
            return 'l';
        default:
            return 0;
    }
}

// Moves to column 1 of the 1-based row, then writes columns 0 through lastChangedColumn. A bold
// change resets both colours to 255 so they are sent again. For example, attribute 0x17 after the
// defaults sends ESC[1m, then ESC[40;37m.
void RowRenderer::Row(int row, int lastChangedColumn, const uint8_t* cells, std::string& out) {
    char seq[32];
    std::snprintf(seq, sizeof seq, "\x1b[%d;1H", row + 1);
    out += seq;
    for (int col = 0; col <= lastChangedColumn && col < kColumns; ++col) {
        const uint8_t* cell = cells + col * kCellBytes;
        const uint8_t ch = cell[0];
        const uint16_t attr = static_cast<uint16_t>(cell[2] | (cell[3] << 8));
        const bool bold = attr & 0x08;
        if (bold && !bold_) {
            out += "\x1b[1m";
            bold_ = true;
            foreground_ = background_ = 255;
        } else if (!bold && bold_) {
            out += "\x1b[0m";
            bold_ = false;
            foreground_ = background_ = 255;
        }
        const int fg = kColourMap[attr & 7];
        const int bg = kColourMap[(attr >> 4) & 7];
        if (fg != foreground_) {
            if (bg != background_)
                std::snprintf(seq, sizeof seq, "\x1b[%d;%dm", 40 + bg, 30 + fg);
            else
                std::snprintf(seq, sizeof seq, "\x1b[%dm", 30 + fg);
            out += seq;
        } else if (bg != background_) {
            std::snprintf(seq, sizeof seq, "\x1b[%dm", 40 + bg);
            out += seq;
        }
        foreground_ = fg;
        background_ = bg;
        const char drawn = LineDrawingCharacter(ch);
        const bool wanted = drawn != 0;
        // Entering or leaving line drawing switches the character set, then sends both colours
        // again.
        if (wanted != lineDrawing_) {
            lineDrawing_ = wanted;
            out += wanted ? "\x1b(0" : "\x1b(A";
            std::snprintf(seq, sizeof seq, "\x1b[%d;%dm", 40 + bg, 30 + fg);
            out += seq;
        }
        out += wanted ? drawn : static_cast<char>(ch);
    }
}

}  // namespace qv
