/*
 * Tests PacketBuffer, a byte buffer with a write end and a read position. Covered are its growth
 * and compaction, the SSH encodings it writes and reads, the rule that a failed read leaves the
 * position alone and marks the buffer not Ok, string length limits, line extraction and trimming
 * from the end.
 */
#include "wire/PacketBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace qv {
namespace {

// Builds raw bytes from ints, including zero bytes at which a string literal would stop.
std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back(static_cast<char>(b));
    return s;
}

TEST(PacketBuffer, GrowthCompactionAndReset) {
    PacketBuffer b;
    EXPECT_EQ(b.Capacity(), 4096u);
    std::vector<uint8_t> big(5000, 0xAB);
    b.PutBytes(big.data(), big.size());
    // Growth adds the request plus one plus 32768 to the old capacity: 4096 + 5001 + 32768 =
    // 41865. The extra byte matches the zero kept behind the data.
    EXPECT_EQ(b.Capacity(), 4096u + 5001u + 32768u);  // 41865
    EXPECT_EQ(b.Length(), 5000u);
    EXPECT_EQ(b.Data()[5000], 0) << "writers leave a zero behind the data";

    // Read past half the capacity, then ask for more room than is left:
    // the unread bytes move to the front instead of the block growing.
    PacketBuffer c;
    std::vector<uint8_t> fill(4000, 1);
    c.PutBytes(fill.data(), fill.size());
    ASSERT_TRUE(c.Consume(3000));
    std::vector<uint8_t> more(1000, 2);
    c.PutBytes(more.data(), more.size());
    EXPECT_EQ(c.Capacity(), 4096u);
    EXPECT_EQ(c.ReadPosition(), 0u);
    EXPECT_EQ(c.Length(), 2000u);
    EXPECT_EQ(c.Data()[999], 1);
    EXPECT_EQ(c.Data()[1000], 2);

    // A drained buffer starts again at offset 0 and never grows.
    PacketBuffer d;
    // Every round drains the buffer, so 10,000 million bytes in total pass through without the
    // capacity moving from 4096.
    for (int i = 0; i < 10000; ++i) {
        d.PutBytes(fill.data(), 1000);
        ASSERT_TRUE(d.Consume(1000));
    }
    EXPECT_EQ(d.Capacity(), 4096u);
    d.PutByte(7);
    EXPECT_EQ(d.ReadPosition(), 0u);
}

TEST(PacketBuffer, TypeRoundTrip) {
    PacketBuffer b;
    b.PutByte(0xFE);
    b.PutBool(true);
    b.PutInt(0x01020304);
    b.PutString("hello");
    b.PutCString("");
    b.PutText("raw");
    // The int is big-endian, a string is a 4-byte length followed by its bytes, PutCString("")
    // writes just a zero length, and PutText adds the bytes with no length.
    EXPECT_EQ(b.View(),
              Bytes({0xFE, 1, 1, 2, 3, 4, 0, 0, 0, 5}) + "hello" + Bytes({0, 0, 0, 0}) + "raw");
    EXPECT_EQ(b.GetByte(), 0xFE);
    EXPECT_TRUE(b.GetBool());
    EXPECT_EQ(b.GetInt(), 0x01020304u);
    EXPECT_EQ(b.GetString().value(), "hello");
    EXPECT_EQ(b.GetStringView(), "");
    EXPECT_TRUE(b.Ok());
    EXPECT_EQ(b.View(), "raw");
}

TEST(PacketBuffer, ShortReadsLeaveThePositionAndMarkFailure) {
    struct Case {
        const char* name;
        std::string input;
        std::function<void(PacketBuffer&)> read;
        uint32_t remaining;
    };
    // In each case remaining equals the input length, so a failed read consumed nothing. Even the
    // GetStringView case, which declares 9 bytes with 3 present, keeps all 7 bytes.
    const Case cases[] = {
        {"GetByte on empty", "", [](PacketBuffer& b) { EXPECT_EQ(b.GetByte(), 0); }, 0},
        {"GetInt on 3 bytes", "abc", [](PacketBuffer& b) { EXPECT_EQ(b.GetInt(), 0u); }, 3},
        {"GetBytes too many", "abc",
         [](PacketBuffer& b) {
             char x[4];
             EXPECT_FALSE(b.GetBytes(x, 4));
         },
         3},
        {"Consume too many", "abc", [](PacketBuffer& b) { EXPECT_FALSE(b.Consume(4)); }, 3},
        {"GetStringView past end", Bytes({0, 0, 0, 9}) + "abc",
         [](PacketBuffer& b) { EXPECT_EQ(b.GetStringView(), ""); }, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketBuffer b;
        b.PutText(c.input);
        c.read(b);
        EXPECT_FALSE(b.Ok());
        EXPECT_EQ(b.Length(), c.remaining);
    }
}

TEST(PacketBuffer, GetStringLimits) {
    {
        PacketBuffer b;  // 262145: refused, only the length consumed
        b.PutText(Bytes({0, 4, 0, 1}) + "xyz");
        EXPECT_FALSE(b.GetString().has_value());
        EXPECT_EQ(b.Length(), 3u);
        EXPECT_FALSE(b.Ok());
    }
    {
        PacketBuffer b;  // 262144 declared, little present: zero block, position after length
        b.PutText(Bytes({0, 4, 0, 0}) + "xyz");
        auto s = b.GetString();
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->size(), 262144u);
        EXPECT_EQ((*s)[0], '\0');
        EXPECT_EQ(b.Length(), 3u);
        EXPECT_FALSE(b.Ok());
    }
    {
        PacketBuffer b;  // exactly 262144 present
        // At the limit, with every byte present, the read succeeds and drains the buffer.
        b.PutInt(262144);
        std::string payload(262144, 'q');
        b.PutText(payload);
        EXPECT_EQ(b.GetString().value(), payload);
        EXPECT_TRUE(b.Ok());
        EXPECT_EQ(b.Length(), 0u);
    }
}

TEST(PacketBuffer, GetLine) {
    struct Case {
        std::string input;
        const char* line;  // nullptr: none
        std::string rest;
    };
    // A line ends at \n, and a \r right before it is dropped while a lone \r is kept. Without \n,
    // GetLine returns nullptr and leaves the input unread. "\r\n\r\n" yields one empty line and
    // leaves the second pair.
    const Case cases[] = {
        {"abc\r\ndef", "abc", "def"}, {"abc", nullptr, "abc"},  {"\n", "", ""},
        {"a\rb\nc", "a\rb", "c"},     {"\r\n\r\n", "", "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        PacketBuffer b;
        b.PutText(c.input);
        char* line = b.GetLine();
        if (c.line) {
            ASSERT_NE(line, nullptr);
            EXPECT_STREQ(line, c.line);
        } else {
            EXPECT_EQ(line, nullptr);
        }
        EXPECT_EQ(b.View(), c.rest);
    }
}

TEST(PacketBuffer, ConsumeEndAndClear) {
    PacketBuffer b;
    b.PutText("abcdef");
    // Trimming more than the length fails, while trimming 2 drops "ef" and leaves a zero behind
    // "abcd".
    EXPECT_FALSE(b.ConsumeEnd(7));
    EXPECT_TRUE(b.ConsumeEnd(2));
    EXPECT_EQ(b.View(), "abcd");
    EXPECT_EQ(b.Data()[4], 0);
    b.Clear();
    EXPECT_EQ(b.Length(), 0u);
}

}  // namespace
}  // namespace qv
