// PacketBuffer: the growable byte container every wire message passes through.
//
// One contiguous heap block with a read and a write position. Writers append at
// the write position and always leave a zero byte behind the data, so unread
// text can be handed to C string functions. Readers take from the read position
// and never move past the written data; a short read leaves the position where
// it was and marks the buffer as failed, so a message handler can parse a whole
// message and check Ok() once at the end. The whole block is wiped before it is
// freed or moved, so key material never survives in released memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class PacketBuffer {
  public:
    static constexpr uint32_t kInitialCapacity = 4096;
    static constexpr uint32_t kGrowthSlack = 0x8000;
    // Longest SSH string GetString accepts.
    static constexpr uint32_t kMaxString = 0x40000;

    PacketBuffer();
    ~PacketBuffer();
    PacketBuffer(const PacketBuffer&) = delete;
    PacketBuffer& operator=(const PacketBuffer&) = delete;

    // Raw operations.
    void Clear();  // both positions to 0; contents kept
    uint8_t* Reserve(uint32_t n);
    uint32_t Length() const { return write_ - read_; }
    bool Empty() const { return write_ == read_; }
    uint8_t* Data() { return data_ + read_; }
    const uint8_t* Data() const { return data_ + read_; }
    std::string_view View() const {
        return {reinterpret_cast<const char*>(data_ + read_), Length()};
    }
    uint32_t Capacity() const { return capacity_; }
    uint32_t ReadPosition() const { return read_; }
    uint32_t WritePosition() const { return write_; }

    bool GetBytes(void* dst, uint32_t n);
    bool Consume(uint32_t n);
    bool ConsumeEnd(uint32_t n);
    void PutBytes(const void* p, size_t n);
    void PutText(std::string_view text);

    // SSH type readers. A reader that finds too few bytes returns 0 (or
    // nothing), leaves the read position unchanged and marks the buffer failed.
    uint8_t GetByte();
    bool GetBool() { return GetByte() != 0; }
    uint32_t GetInt();
    // Reads an SSH string. A declared length above kMaxString gives nullopt and
    // consumes only the length field. A declared length within the limit but
    // beyond the unread data gives a zero-filled string of that length, leaves
    // the read position behind the length field and marks the buffer failed.
    std::optional<std::string> GetString();
    // Zero-copy form for parsers: the string's bytes inside the buffer, valid
    // until the next write. Anything out of bounds gives an empty view and
    // marks the buffer failed without moving the read position.
    std::string_view GetStringView();
    // Returns the next line (LF or CR LF stripped, zero-terminated in place),
    // or nullptr when no LF is buffered.
    char* GetLine();

    // SSH type writers.
    void PutByte(uint8_t v);
    void PutBool(bool v) { PutByte(v ? 1 : 0); }
    void PutInt(uint32_t v);
    void PutString(const void* p, size_t n);
    void PutString(std::string_view s) { PutString(s.data(), s.size()); }
    void PutCString(const char* s);

    // Parse state: false once any reader came up short or met an over-long
    // string since the last ResetStatus (or Clear).
    bool Ok() const { return ok_; }
    void ResetStatus() { ok_ = true; }
    void MarkFailed() { ok_ = false; }

  private:
    void Grow(uint32_t newCapacity);

    uint8_t* data_;
    uint32_t capacity_;
    uint32_t read_ = 0;
    uint32_t write_ = 0;
    bool ok_ = true;
};

// Overwrites memory in a way the compiler cannot drop.
void SecureWipe(void* p, size_t n);

// Compares without an early exit, so the time taken says nothing about where
// two secrets differ.
bool ConstantTimeEqual(const void* a, const void* b, size_t n);

}  // namespace qv
