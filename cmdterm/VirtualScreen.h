// The 80 x 25 terminal the shell writes to: libvterm interprets what the pty
// prints; the screen is read as console cells, and keys become the bytes a
// terminal sends (honouring the modes the program set, such as application
// cursor keys).
#pragma once

#include <vterm.h>

#include <cstdint>
#include <optional>
#include <string>

#include "cmdterm/KeyMessageDecoder.h"
#include "cmdterm/LinkMessages.h"

namespace qv {

// The terminal key for a Windows virtual key code: arrows, Home, End, Page Up
// and Down, Insert, Delete, F1-F12, Backspace, Tab, Enter and Escape.
// Nothing for any other code (a key with no character does nothing).
std::optional<VTermKey> TerminalKey(uint8_t virtualKey);

class VirtualScreen {
  public:
    VirtualScreen();
    ~VirtualScreen();
    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;

    // False when libvterm could not be set up; nothing else may be called then.
    bool Valid() const { return vt_ != nullptr; }

    // What the program printed (UTF-8 text and terminal sequences).
    void Write(const char* data, size_t size);
    // True once after anything on the screen or the cursor changed.
    bool TakeChanged();

    void Read(ConsoleScreen& out) const;
    int CursorRow() const { return cursorRow_; }
    int CursorColumn() const { return cursorColumn_; }
    bool CursorVisible() const { return cursorVisible_; }

    // Adds the bytes of a key for the program (Stop adds nothing).
    void Key(const KeyEvent& key);
    // Bytes for the program: keys and the terminal's answers to its queries.
    std::string TakeInput();

  private:
    static int OnDamage(VTermRect rect, void* user);
    static int OnMoveCursor(VTermPos pos, VTermPos oldPos, int visible, void* user);
    static int OnTermProp(VTermProp prop, VTermValue* value, void* user);
    static void OnOutput(const char* data, size_t size, void* user);

    VTerm* vt_ = nullptr;
    VTermScreen* screen_ = nullptr;
    std::string input_;
    bool changed_ = false;
    int cursorRow_ = 0, cursorColumn_ = 0;
    bool cursorVisible_ = true;
};

}  // namespace qv
