// WideText: holder of a UTF-16 string (the text form at the component's
// interfaces) with a cached 8-bit copy in UTF-8 or in the locale's character
// set. Unpaired surrogates and undecodable bytes are not representable in the
// target form: such a string converts to an empty result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

class WideText {
  public:
    WideText() = default;
    explicit WideText(std::u16string text) : wide_(std::move(text)) {}
    WideText(const WideText& other) : wide_(other.wide_) {}
    WideText& operator=(const WideText& other);
    ~WideText();

    static WideText FromUtf8(const char* bytes, size_t length);
    static WideText FromUtf8(std::string_view s) { return FromUtf8(s.data(), s.size()); }
    // Text in the locale's character set (LC_CTYPE of the calling thread).
    static WideText FromLocale(std::string_view s);

    const std::u16string& Wide() const { return wide_; }
    bool Empty() const { return wide_.empty(); }

    // Each call replaces the cached copy; the result stays valid until the
    // next conversion or destruction. length (if given) receives the byte count.
    const char* Utf8(size_t* length = nullptr);
    const char* Locale(size_t* length = nullptr);

    // Plain conversions; nullopt-like failures give an empty string and false.
    static bool Utf8ToUtf16(std::string_view in, std::u16string& out);
    static bool Utf16ToUtf8(std::u16string_view in, std::string& out);

  private:
    const char* Cache(std::string s, size_t* length);

    std::u16string wide_;
    std::string cached_;
};

}  // namespace qv
