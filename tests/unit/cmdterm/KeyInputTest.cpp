// Key messages from the server -> the bytes the shell reads from its terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdterm/KeyMessageDecoder.h"
#include "cmdterm/VirtualScreen.h"

namespace qv {
namespace {

using Kind = KeyEvent::Kind;

// Builds one message: the type as four big-endian bytes, then one value byte unless value is
// negative. Message(1025, 'a') gives 00 00 04 01 61, and Message(7) gives only 00 00 00 07.
std::vector<uint8_t> Message(uint32_t type, int value = -1) {
    std::vector<uint8_t> m = {static_cast<uint8_t>(type >> 24), static_cast<uint8_t>(type >> 16),
                              static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    if (value >= 0) m.push_back(static_cast<uint8_t>(value));
    return m;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(KeyMessageDecoder, DecodesEveryTypeWhateverTheReadSizes) {
    // A stream with every known type and unknown ones between them; an unknown
    // type is exactly four bytes, so what follows it must still decode.
    const std::vector<uint8_t> stream = Concat({
        Message(1025, 'a'),
        Message(7),  // unknown: its four bytes only
        Message(1026, 38),
        Message(1027, 0x70),
        Message(0xFFFFFFFF),
        Message(1028, 'x'),
        Message(1024),
        Message(1025, 0xFF),
        Message(1029),
        Message(1025, 13),
    });
    // Ten messages give seven events. Types 7, 0xFFFFFFFF and 1024 yield none. Type 1029, sent
    // without a value byte, yields Stop with value 0.
    const std::vector<KeyEvent> expected = {
        {Kind::Character, 'a'},    {Kind::ExtendedKey, 38}, {Kind::VirtualKey, 0x70},
        {Kind::AltCharacter, 'x'}, {Kind::Character, 0xFF}, {Kind::Stop, 0},
        {Kind::Character, 13},
    };
    // The stream is 46 bytes of 4- and 5-byte messages. Feeding it whole and then in chunks of 1
    // to 7 puts chunk edges at every offset inside a message. With chunk 7, six full chunks cover
    // 42 bytes and std::min trims the last one to 4.
    for (size_t chunk :
         {stream.size(), size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{6}, size_t{7}}) {
        SCOPED_TRACE(chunk);
        // A new decoder for each chunk size, so bytes held over from one run cannot reach the
        // next.
        KeyMessageDecoder decoder;
        std::vector<KeyEvent> events;
        for (size_t at = 0; at < stream.size(); at += chunk)
            decoder.Feed(stream.data() + at, std::min(chunk, stream.size() - at), events);
        EXPECT_EQ(events, expected);
        // Pending counts the bytes held for an unfinished message, so after the last complete
        // message it must be zero.
        EXPECT_EQ(decoder.Pending(), 0u);
    }
}

TEST(KeyMessageDecoder, IncompleteMessageWaitsForItsLastByte) {
    KeyMessageDecoder decoder;
    std::vector<KeyEvent> events;
    auto m = Message(1025, 'q');
    // Four bytes make up the type of a message that still needs its value byte, so nothing is
    // emitted and all four are held.
    decoder.Feed(m.data(), 4, events);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(decoder.Pending(), 4u);
    decoder.Feed(m.data() + 4, 1, events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (KeyEvent{Kind::Character, 'q'}));
    auto stop = Message(1029);
    // Three of Stop's four type bytes do not yet make a type, so no event appears.
    decoder.Feed(stop.data(), 3, events);
    EXPECT_EQ(events.size(), 1u);
    decoder.Feed(stop.data() + 3, 1, events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, Kind::Stop);
}

// Queues the bytes for each key and returns them. The cases below share one screen, so each
// expectation relies on TakeInput leaving nothing behind.
std::string BytesFor(VirtualScreen& screen, std::vector<KeyEvent> keys) {
    for (const KeyEvent& k : keys) screen.Key(k);
    return screen.TakeInput();
}

TEST(KeyInput, KeysBecomeTerminalBytes) {
    struct Case {
        std::vector<KeyEvent> keys;
        std::string bytes;
    } cases[] = {
        {{{Kind::Character, 'l'}, {Kind::Character, 's'}, {Kind::Character, 13}}, "ls\r"},
        {{{Kind::Character, 3}, {Kind::Character, 0xC3}, {Kind::Character, 0xA9}},
         "\x03\xC3\xA9"},  // raw bytes, no re-encoding
        {{{Kind::ExtendedKey, 38}}, "\x1b[A"},
        {{{Kind::ExtendedKey, 40}}, "\x1b[B"},
        {{{Kind::ExtendedKey, 39}}, "\x1b[C"},
        {{{Kind::ExtendedKey, 37}}, "\x1b[D"},
        {{{Kind::ExtendedKey, 36}}, "\x1b[H"},
        {{{Kind::ExtendedKey, 35}}, "\x1b[F"},
        {{{Kind::ExtendedKey, 33}}, "\x1b[5~"},
        {{{Kind::ExtendedKey, 34}}, "\x1b[6~"},
        {{{Kind::ExtendedKey, 45}}, "\x1b[2~"},
        {{{Kind::ExtendedKey, 46}}, "\x1b[3~"},
        {{{Kind::VirtualKey, 38}}, "\x1b[A"},
        {{{Kind::VirtualKey, 0x70}}, "\x1bOP"},
        {{{Kind::VirtualKey, 0x73}}, "\x1bOS"},
        {{{Kind::VirtualKey, 0x74}}, "\x1b[15~"},
        {{{Kind::VirtualKey, 0x75}}, "\x1b[17~"},
        {{{Kind::VirtualKey, 0x79}}, "\x1b[21~"},
        {{{Kind::VirtualKey, 0x7A}}, "\x1b[23~"},
        {{{Kind::VirtualKey, 0x7B}}, "\x1b[24~"},
        {{{Kind::VirtualKey, 103}}, ""},  // no character, no terminal key
        {{{Kind::VirtualKey, 0x7C}}, ""},
        {{{Kind::AltCharacter, 'x'}},
         "\x1b"
         "x"},
        // The server's form of the client's ESC x: Alt+ESC, Alt+x.
        {{{Kind::AltCharacter, 27}, {Kind::AltCharacter, 'x'}},
         "\x1b"
         "x"},
        {{{Kind::Stop, 0}}, ""},
    };
    // One screen serves every case in turn, so each case starts from whatever the previous one
    // left.
    VirtualScreen screen;
    ASSERT_TRUE(screen.Valid());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(BytesFor(screen, c.keys), c.bytes);
    }
}

TEST(KeyInput, ApplicationCursorModeOfTheProgramIsHonoured) {
    VirtualScreen screen;
    ASSERT_TRUE(screen.Valid());
    const std::string on = "\x1b[?1h";
    // Bytes written here are program output. ESC [?1h sets the DEC application cursor keys mode,
    // after which the keys tested here are sent with ESC O instead of ESC [.
    screen.Write(on.data(), on.size());
    EXPECT_EQ(BytesFor(screen, {{Kind::ExtendedKey, 38}, {Kind::ExtendedKey, 36}}), "\x1bOA\x1bOH");
    const std::string off = "\x1b[?1l";
    // ESC [?1l clears the mode, so the same key goes back to ESC [.
    screen.Write(off.data(), off.size());
    EXPECT_EQ(BytesFor(screen, {{Kind::ExtendedKey, 38}}), "\x1b[A");
}

TEST(KeyInput, TerminalAnswersQueriesOfTheProgram) {
    VirtualScreen screen;
    ASSERT_TRUE(screen.Valid());
    const std::string text = "abc\x1b[6n";  // where is the cursor?
    screen.Write(text.data(), text.size());
    // After "abc" the cursor is on row 1, column 4, counting from 1. The answer to ESC [6n is
    // therefore ESC [1;4R, queued as input for the program.
    EXPECT_EQ(screen.TakeInput(), "\x1b[1;4R");
}

}  // namespace
}  // namespace qv
