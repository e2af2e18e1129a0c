/*
 * Implements PacketBuffer as one malloc'd block indexed by read_ and write_, plus two helpers for
 * secrets. Writers go through Reserve, which either slides the unread bytes to the front or moves
 * them to a larger block, and PutBytes keeps a zero byte just past write_. Readers check Length()
 * first and on a shortfall set ok_ to false instead of reading, so a caller can chain reads and
 * test Ok() once. Each block is wiped with SecureWipe before it is freed.
 */
#include "wire/PacketBuffer.h"

#include <string.h>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qv {

void SecureWipe(void* p, size_t n) {
    if (p && n) explicit_bzero(p, n);
}

bool ConstantTimeEqual(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    // Differences are OR-ed into diff over all n bytes with no early return, so the loop's length
    // depends only on n.
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(x[i] ^ y[i]);
    return diff == 0;
}

PacketBuffer::PacketBuffer() : capacity_(kInitialCapacity) {
    data_ = static_cast<uint8_t*>(std::malloc(capacity_));
    if (!data_) throw std::bad_alloc();
    // A zero at offset 0 makes a new, empty buffer a valid empty C string.
    data_[0] = 0;
}

PacketBuffer::~PacketBuffer() {
    SecureWipe(data_, capacity_);
    std::free(data_);
}

void PacketBuffer::Clear() {
    read_ = write_ = 0;
    ok_ = true;
}

// A move to a new block instead of realloc, so the old block can be wiped.
void PacketBuffer::Grow(uint32_t newCapacity) {
    auto* fresh = static_cast<uint8_t*>(std::malloc(newCapacity));
    if (!fresh) throw std::bad_alloc();
    // Only the first write_ bytes are copied, including the already-read bytes before read_, so
    // both positions stay valid in the new block.
    std::memcpy(fresh, data_, write_);
    SecureWipe(data_, capacity_);
    std::free(data_);
    data_ = fresh;
    capacity_ = newCapacity;
}

uint8_t* PacketBuffer::Reserve(uint32_t n) {
    // An empty buffer restarts at offset 0 so its whole capacity is free again.
    if (read_ == write_) read_ = write_ = 0;
    // The test uses >= so at least one byte stays free after the reservation, which PutBytes needs
    // for its trailing zero; the 64-bit sum keeps write_ + n from wrapping.
    while (static_cast<uint64_t>(write_) + n >= capacity_) {
        // When over half the block is already read, sliding the unread bytes down frees room
        // without allocating: with capacity 4096, read_ 3000, write_ 4000 and n 200, 1000 bytes
        // move to the front, write_ becomes 1000 and 1200 < 4096 ends the loop.
        if (read_ > capacity_ / 2) {
            std::memmove(data_, data_ + read_, write_ - read_);
            write_ -= read_;
            read_ = 0;
        } else {
            // Otherwise the block grows by n plus kGrowthSlack, e.g. 4096 + 5000 + 32768 = 41864
            // bytes.
            uint64_t grown = static_cast<uint64_t>(capacity_) + n + kGrowthSlack;
            if (grown > 0xFFFFFFF0u) throw std::bad_alloc();
            Grow(static_cast<uint32_t>(grown));
        }
    }
    uint8_t* p = data_ + write_;
    write_ += n;
    return p;
}

bool PacketBuffer::GetBytes(void* dst, uint32_t n) {
    if (Length() < n) {
        ok_ = false;
        return false;
    }
    if (n) std::memcpy(dst, data_ + read_, n);
    read_ += n;
    return true;
}

bool PacketBuffer::Consume(uint32_t n) {
    if (Length() < n) {
        ok_ = false;
        return false;
    }
    read_ += n;
    return true;
}

bool PacketBuffer::ConsumeEnd(uint32_t n) {
    if (Length() < n) return false;
    write_ -= n;
    // The new end gets a zero so the remaining text stays zero-terminated; unlike the readers, a
    // shortfall here leaves ok_ alone.
    data_[write_] = 0;
    return true;
}

void PacketBuffer::PutBytes(const void* p, size_t n) {
    if (n >= 0xFFFFFFF0u) throw std::bad_alloc();
    // One extra byte is reserved and set to zero, then write_ steps back, so the zero sits just
    // past the data and the next write overwrites it.
    uint8_t* dst = Reserve(static_cast<uint32_t>(n) + 1);
    if (n) std::memcpy(dst, p, n);
    dst[n] = 0;
    --write_;
}

void PacketBuffer::PutText(std::string_view text) {
    PutBytes(text.data(), text.size());
}

uint8_t PacketBuffer::GetByte() {
    if (Length() < 1) {
        ok_ = false;
        return 0;
    }
    return data_[read_++];
}

uint32_t PacketBuffer::GetInt() {
    if (Length() < 4) {
        ok_ = false;
        return 0;
    }
    const uint8_t* p = data_ + read_;
    read_ += 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

std::optional<std::string> PacketBuffer::GetString() {
    if (Length() < 4) {
        ok_ = false;
        return std::nullopt;
    }
    // The length check above already passed, so this GetInt succeeds and advances read_ by 4.
    uint32_t n = GetInt();
    if (n > kMaxString) {
        ok_ = false;
        return std::nullopt;
    }
    if (Length() < n) {
        ok_ = false;
        return std::string(n, '\0');
    }
    std::string s(reinterpret_cast<const char*>(data_ + read_), n);
    read_ += n;
    return s;
}

std::string_view PacketBuffer::GetStringView() {
    if (Length() < 4) {
        ok_ = false;
        return {};
    }
    const uint8_t* p = data_ + read_;
    // The length is peeked without advancing, so each failure below leaves read_ unchanged;
    // Length() - 4 cannot wrap because Length() >= 4 was checked.
    uint32_t n = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    if (n > kMaxString || Length() - 4 < n) {
        ok_ = false;
        return {};
    }
    read_ += 4 + n;
    return {reinterpret_cast<const char*>(p + 4), n};
}

char* PacketBuffer::GetLine() {
    uint8_t* start = data_ + read_;
    auto* lf = static_cast<uint8_t*>(std::memchr(start, '\n', Length()));
    if (!lf) return nullptr;
    uint32_t i = static_cast<uint32_t>(lf - start);
    // For "ab\r\n", i is 3, read_ moves past all four bytes, the CR at index 2 becomes the
    // terminator and "ab" is returned; the pointer aims into the block and is only good until
    // Reserve moves or compacts it.
    read_ += i + 1;
    if (i > 0 && lf[-1] == '\r')
        lf[-1] = 0;
    else
        *lf = 0;
    return reinterpret_cast<char*>(start);
}

void PacketBuffer::PutByte(uint8_t v) {
    PutBytes(&v, 1);
}

void PacketBuffer::PutInt(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    PutBytes(b, 4);
}

void PacketBuffer::PutString(const void* p, size_t n) {
    if (n > 0xFFFFFFFFu) throw std::bad_alloc();
    PutInt(static_cast<uint32_t>(n));
    PutBytes(p, n);
}

void PacketBuffer::PutCString(const char* s) {
    PutString(s, std::strlen(s));
}

}  // namespace qv
