/*
 * Keeps a libvterm terminal of kRows by kColumns and bridges it to the console link. Bytes from
 * the program go in through Write. libvterm's damage, cursor and property callbacks record a
 * changed flag and the cursor, which TakeChanged and the cursor getters hand out, and Read copies
 * every cell into a ConsoleScreen. Keys from the server become bytes in input_, either appended
 * directly or produced by libvterm through OnOutput, and TakeInput drains them for the program.
 */
#include "cmdterm/VirtualScreen.h"

#include "cmdterm/CellConversion.h"
#include "cmdterm/LinkProtocol.h"

namespace qv {

using namespace consolelink;

namespace {

constexpr uint8_t kEscape = 0x1B;

}  // namespace

// Codes 0x70 to 0x7B map to function keys by offset: 0x70 gives F1 and 0x7B gives F12.
std::optional<VTermKey> TerminalKey(uint8_t virtualKey) {
    if (virtualKey >= 0x70 && virtualKey <= 0x7B)
        return static_cast<VTermKey>(VTERM_KEY_FUNCTION(virtualKey - 0x70 + 1));
    switch (virtualKey) {
        case 8:
            return VTERM_KEY_BACKSPACE;
        case 9:
            return VTERM_KEY_TAB;
        case 13:
            return VTERM_KEY_ENTER;
        case 27:
            return VTERM_KEY_ESCAPE;
        case 33:
            return VTERM_KEY_PAGEUP;
        case 34:
            return VTERM_KEY_PAGEDOWN;
        case 35:
            return VTERM_KEY_END;
        case 36:
            return VTERM_KEY_HOME;
        case 37:
            return VTERM_KEY_LEFT;
        case 38:
            return VTERM_KEY_UP;
        case 39:
            return VTERM_KEY_RIGHT;
        case 40:
            return VTERM_KEY_DOWN;
        case 45:
            return VTERM_KEY_INS;
        case 46:
            return VTERM_KEY_DEL;
        default:
            return std::nullopt;
    }
}

VirtualScreen::VirtualScreen() {
    vt_ = vterm_new(kRows, kColumns);
    if (!vt_) return;
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &VirtualScreen::OnOutput, this);
    screen_ = vterm_obtain_screen(vt_);
    // One static callback table serves every instance; the user pointer passed with it selects the
    // object.
    static VTermScreenCallbacks callbacks = [] {
        VTermScreenCallbacks c{};
        c.damage = &VirtualScreen::OnDamage;
        c.movecursor = &VirtualScreen::OnMoveCursor;
        c.settermprop = &VirtualScreen::OnTermProp;
        return c;
    }();
    vterm_screen_set_callbacks(screen_, &callbacks, this);
    vterm_screen_enable_altscreen(screen_, 1);
    vterm_screen_reset(screen_, 1);
    // changed_ is cleared only after the reset, because the reset's callbacks may already have set
    // it.
    changed_ = false;  // a blank screen is what the server starts from
}

VirtualScreen::~VirtualScreen() {
    if (vt_) vterm_free(vt_);
}

void VirtualScreen::Write(const char* data, size_t size) {
    vterm_input_write(vt_, data, size);
}

bool VirtualScreen::TakeChanged() {
    bool changed = changed_;
    changed_ = false;
    return changed;
}

void VirtualScreen::Read(ConsoleScreen& out) const {
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            VTermScreenCell cell;
            // A cell libvterm cannot report is skipped, so out keeps whatever it held there.
            if (!vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell)) continue;
            out.Set(row, column, ToConsoleCell(cell));
        }
    }
}

void VirtualScreen::Key(const KeyEvent& key) {
    switch (key.kind) {
        case KeyEvent::Kind::Character:
            // The byte as typed: a UTF-8 client's multi-byte characters
            // arrive byte by byte and must not be encoded again.
            input_ += static_cast<char>(key.value);
            break;
        case KeyEvent::Kind::AltCharacter:
            // The server turns the client's ESC x (Alt+x) into Alt+ESC and
            // Alt+x; the ESC of the first is the prefix the second brings.
            if (key.value == kEscape) break;
            input_ += static_cast<char>(kEscape);
            input_ += static_cast<char>(key.value);
            break;
        case KeyEvent::Kind::ExtendedKey:
        case KeyEvent::Kind::VirtualKey:
            // libvterm encodes the key according to the modes the program set and sends the bytes
            // through OnOutput into input_, so they queue in order with typed characters.
            if (auto terminalKey = TerminalKey(key.value))
                vterm_keyboard_key(vt_, *terminalKey, VTERM_MOD_NONE);
            break;
        case KeyEvent::Kind::Stop:
            break;
    }
}

std::string VirtualScreen::TakeInput() {
    std::string bytes;
    // Swapping hands over the buffer and leaves input_ empty for the next keys.
    bytes.swap(input_);
    return bytes;
}

// Any damaged area marks the screen changed; the rectangle is not kept, so Read always copies all
// cells.
int VirtualScreen::OnDamage(VTermRect, void* user) {
    static_cast<VirtualScreen*>(user)->changed_ = true;
    return 1;
}

int VirtualScreen::OnMoveCursor(VTermPos pos, VTermPos, int visible, void* user) {
    auto* self = static_cast<VirtualScreen*>(user);
    self->cursorRow_ = pos.row;
    self->cursorColumn_ = pos.col;
    self->cursorVisible_ = visible != 0;
    self->changed_ = true;
    return 1;
}

// Only cursor visibility is tracked; every other property is accepted and ignored.
int VirtualScreen::OnTermProp(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<VirtualScreen*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) {
        self->cursorVisible_ = value->boolean != 0;
        self->changed_ = true;
    }
    return 1;
}

// Bytes libvterm produces, whether from key encoding or as answers to the program's queries, join
// the same queue as typed characters.
void VirtualScreen::OnOutput(const char* data, size_t size, void* user) {
    static_cast<VirtualScreen*>(user)->input_.append(data, size);
}

}  // namespace qv
