/*
 * Converts text between the UTF-16 held in WideText, UTF-8, and the character set named by the
 * locale's CODESET. UTF-8 and UTF-16 are translated by hand with full validation, and other sets
 * are reached through UTF-8 with iconv. Each 8-bit result goes through Cache, which wipes the
 * previous cached string before replacing it, and operator= and the destructor wipe what they
 * drop. A failed conversion yields an empty string rather than partial text.
 */
#include "wire/WideText.h"

#include <iconv.h>
#include <langinfo.h>
#include <strings.h>

#include <cerrno>

#include "wire/PacketBuffer.h"

namespace qv {

namespace {

bool LocaleIsUtf8() {
    const char* cs = nl_langinfo(CODESET);
    // Both spellings of the UTF-8 codeset name are accepted, in any letter case.
    return cs && (strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "utf8") == 0);
}

// Converts with iconv between the locale's set and UTF-8; false on any
// unconvertible byte.
bool Iconv(const char* to, const char* from, std::string_view in, std::string& out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    // The output is sized at four bytes per input byte plus 16, and one iconv call must consume
    // all input; running out of room, an invalid sequence or leftover input all count as failure.
    out.assign(in.size() * 4 + 16, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || srcLeft != 0) {
        out.clear();
        return false;
    }
    // dstLeft is the unused tail, so this trims the string to the bytes actually written.
    out.resize(out.size() - dstLeft);
    return true;
}

}  // namespace

WideText& WideText::operator=(const WideText& other) {
    if (this != &other) {
        wide_ = other.wide_;
        // Old cached bytes are wiped before being dropped; the cache is rebuilt on the next Utf8
        // or Locale call.
        SecureWipe(cached_.data(), cached_.size());
        cached_.clear();
    }
    return *this;
}

WideText::~WideText() {
    // Passwords pass through this holder.
    SecureWipe(wide_.data(), wide_.size() * sizeof(char16_t));
    SecureWipe(cached_.data(), cached_.size());
}

bool WideText::Utf8ToUtf16(std::string_view in, std::u16string& out) {
    out.clear();
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t n = in.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        uint32_t cp;
        size_t extra;
        // The lead byte fixes how many continuation bytes follow, 0 to 3, and supplies the top
        // bits; bytes 0x80 to 0xBF or 0xF8 and above as leads fail.
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            out.clear();
            return false;
        }
        // Rejects a sequence cut off by the end of input before any continuation byte is read.
        if (n - i - 1 < extra) {
            out.clear();
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char cc = p[i + k];
            if ((cc & 0xC0) != 0x80) {
                out.clear();
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // kMin rejects overlong forms, e.g. C0 80 decodes to 0, below 0x80, and fails; values
        // above 0x10FFFF and encoded surrogates fail too.
        static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.clear();
            return false;
        }
        // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return true;
}

bool WideText::Utf16ToUtf8(std::u16string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t cp = in[i];
        // A high surrogate must be followed by a low one; the pair D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = 0x1F600, and a lone low surrogate fails in the next branch.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) {
                out.clear();
                return false;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            out.clear();
            return false;
        }
        // Emits one to four bytes according to the code point's range.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

WideText WideText::FromUtf8(const char* bytes, size_t length) {
    WideText t;
    // A null pointer is treated as empty input, and invalid UTF-8 gives an empty WideText.
    if (!Utf8ToUtf16(std::string_view(bytes ? bytes : "", bytes ? length : 0), t.wide_))
        t.wide_.clear();
    return t;
}

WideText WideText::FromLocale(std::string_view s) {
    if (LocaleIsUtf8()) return FromUtf8(s);
    std::string utf8;
    // Non-UTF-8 locales go through iconv into UTF-8 first; an unconvertible byte gives an empty
    // WideText.
    if (!Iconv("UTF-8", nl_langinfo(CODESET), s, utf8)) return WideText();
    return FromUtf8(utf8);
}

const char* WideText::Cache(std::string s, size_t* length) {
    SecureWipe(cached_.data(), cached_.size());
    cached_ = std::move(s);
    if (length) *length = cached_.size();
    return cached_.c_str();
}

const char* WideText::Utf8(size_t* length) {
    std::string s;
    if (!Utf16ToUtf8(wide_, s)) s.clear();
    return Cache(std::move(s), length);
}

const char* WideText::Locale(size_t* length) {
    std::string s;
    // In a UTF-8 locale the UTF-8 form is used as is, empty if the UTF-16 is invalid; otherwise it
    // is re-encoded with iconv, and either failure leaves an empty string.
    if (Utf16ToUtf8(wide_, s) && !LocaleIsUtf8()) {
        std::string converted;
        if (!Iconv(nl_langinfo(CODESET), "UTF-8", s, converted)) converted.clear();
        s = std::move(converted);
    } else if (!LocaleIsUtf8()) {
        s.clear();
    }
    return Cache(std::move(s), length);
}

}  // namespace qv
