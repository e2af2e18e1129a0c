// A small reader and writer for the settings' INI text.
//
// Reading follows the Windows profile functions the format comes from:
// section and key names are case-insensitive, the first section of a name and
// the first key of a name within it win, names and values are trimmed of
// blanks, and a value enclosed in a pair of matching quotes loses them. Lines
// may end in LF or CR LF; lines starting with ";" are comments. Text is kept
// as bytes (the settings are single-byte text).
//
// Values may hold password digests, so every copy of file text this module
// makes is wiped before it is freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv {

class IniFile {
  public:
    IniFile() = default;
    explicit IniFile(std::string_view text) { Parse(text); }
    ~IniFile();
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    // Replaces the contents with those of `text`.
    void Parse(std::string_view text);

    // The value of a key, or nullopt when the section or key is missing.
    std::optional<std::string_view> Find(std::string_view section, std::string_view key) const;

    // GetPrivateProfileString: the value (or `fallback` when the key is missing)
    // cut to bufferSize - 1 bytes.
    std::string GetString(std::string_view section, std::string_view key, std::string_view fallback,
                          size_t bufferSize) const;

    // GetPrivateProfileInt: the leading signed decimal number of the value.
    // A missing key, a value without leading digits or one outside the 32-bit
    // range gives `fallback`, so a damaged value never replaces a default
    // with something arbitrary.
    int32_t GetInt(std::string_view section, std::string_view key, int32_t fallback) const;

    // Number of distinct section names.
    size_t SectionCount() const { return sections_.size(); }

  private:
    using Section = std::unordered_map<std::string, std::string>;
    std::unordered_map<std::string, Section> sections_;
};

// Builds INI text section by section, in the order of the calls.
class IniWriter {
  public:
    IniWriter() = default;
    ~IniWriter();
    IniWriter(const IniWriter&) = delete;
    IniWriter& operator=(const IniWriter&) = delete;

    void Section(std::string_view name);
    // Writes key=value. A value is cut at its first line break (it would end
    // the line and could forge further keys), and one that the reader would
    // change (blanks at either end, or enclosed in quotes) is written inside
    // double quotes so that it reads back unchanged.
    void Key(std::string_view key, std::string_view value);
    void Key(std::string_view key, int32_t value);

    const std::string& Text() const { return text_; }

  private:
    std::string text_;
};

// `text` with the first key `key` of the first section `section` set to
// `value`: the key's line is replaced, or the key is added at the end of the
// section, or the section is added at the end. Everything else is kept as is
// (WritePrivateProfileString for a single key).
std::string IniSetValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value);

// Overwrites a string's bytes before it is freed or reused.
void WipeString(std::string& s);

}  // namespace qv
