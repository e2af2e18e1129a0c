/*
 * Reads and writes INI text. Parse classifies each line with ParseLine and stores sections and
 * keys under lower-cased names; Find looks a value up, and GetString and GetInt shape it like the
 * profile functions. IniWriter appends sections and keys in call order. IniSetValue edits one key
 * in existing text and copies every other line byte for byte. Stored values and the writer's text
 * are overwritten through WipeString before they are released.
 */
#include "service/IniFile.h"

#include <limits>
#include <vector>

#include "wire/PacketBuffer.h"

namespace qv {

namespace {

bool IsBlank(char c) {
    // CR counts as a blank, so a CR LF line loses its CR when trimmed.
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string LowerCopy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = Lower(c);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

std::string_view StripQuotes(std::string_view v) {
    // Only a matching pair is removed, and both ends must be quotes, so a value opened with one
    // kind of quote and closed with the other stays as it is, as does a lone quote.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    return v;
}

// One line of INI text, classified.
struct ParsedLine {
    enum Kind { Other, Section, Entry } kind = Other;
    std::string_view name;   // section or key name
    std::string_view value;  // entries only, quotes already stripped
};

ParsedLine ParseLine(std::string_view raw) {
    ParsedLine out;
    std::string_view line = Trim(raw);
    // Only ";" starts a comment; comments and blank lines are Other.
    if (line.empty() || line.front() == ';') return out;
    if (line.front() == '[') {
        size_t close = line.find(']');
        out.kind = ParsedLine::Section;
        // Without "]", the rest of the line is the name, so "[Main" gives "Main". Text after "]"
        // is ignored.
        out.name = Trim(line.substr(1, close == std::string_view::npos ? close : close - 1));
        return out;
    }
    // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c"; a line with no "="
    // is Other.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return out;
    out.kind = ParsedLine::Entry;
    out.name = Trim(line.substr(0, eq));
    out.value = StripQuotes(Trim(line.substr(eq + 1)));
    return out;
}

// Splits text into lines that keep their terminators, so that joining them
// gives the text back unchanged.
std::vector<std::string_view> SplitKeepingEnds(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    // Empty text gives no lines; "a\nb" gives "a\n" and "b".
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string_view::npos ? text.size() : end + 1;
        lines.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return lines;
}

}  // namespace

void WipeString(std::string& s) {
    if (!s.empty()) SecureWipe(s.data(), s.size());
    s.clear();
}

IniFile::~IniFile() {
    for (auto& [name, section] : sections_) {
        for (auto& [key, value] : section) WipeString(value);
    }
}

void IniFile::Parse(std::string_view text) {
    for (auto& [name, section] : sections_) {
        for (auto& [key, value] : section) WipeString(value);
    }
    sections_.clear();

    Section* current = nullptr;
    size_t pos = 0;
    // The bound includes text.size() so that a last line without LF is read. Text ending in LF
    // adds one empty line, which is Other.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        ParsedLine line = ParseLine(text.substr(pos, end - pos));
        pos = end + 1;

        if (line.kind == ParsedLine::Section) {
            // A repeated section is never looked at, as with the Windows
            // profile functions; its keys are dropped.
            auto [it, inserted] = sections_.try_emplace(LowerCopy(line.name));
            // Entries before the first section, and those in a repeated section, meet a null
            // current and are dropped.
            current = inserted ? &it->second : nullptr;
        } else if (line.kind == ParsedLine::Entry && current != nullptr) {
            // try_emplace keeps the first value of a key; later duplicates are ignored.
            current->try_emplace(LowerCopy(line.name), line.value);
        }
    }
}

std::optional<std::string_view> IniFile::Find(std::string_view section,
                                              std::string_view key) const {
    // Names are stored lower-cased, so lookups lower-case too. The returned view points into the
    // stored value and stays valid until the next Parse or destruction.
    auto s = sections_.find(LowerCopy(section));
    if (s == sections_.end()) return std::nullopt;
    auto k = s->second.find(LowerCopy(key));
    if (k == s->second.end()) return std::nullopt;
    return std::string_view(k->second);
}

std::string IniFile::GetString(std::string_view section, std::string_view key,
                               std::string_view fallback, size_t bufferSize) const {
    std::string_view value = Find(section, key).value_or(fallback);
    // A size of 0 or 1 gives an empty string; "abcdef" with bufferSize 4 gives "abc".
    if (bufferSize == 0) return {};
    return std::string(value.substr(0, bufferSize - 1));
}

int32_t IniFile::GetInt(std::string_view section, std::string_view key, int32_t fallback) const {
    std::optional<std::string_view> found = Find(section, key);
    if (!found) return fallback;
    std::string_view v = *found;
    bool negative = false;
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    int64_t magnitude = 0;
    size_t digits = 0;
    for (char c : v) {
        if (c < '0' || c > '9') break;
        magnitude = magnitude * 10 + (c - '0');
        // Checked after each digit so that a long digit run cannot overflow int64. Max + 1 is let
        // through so that "-2147483648" can be read.
        if (magnitude > int64_t{std::numeric_limits<int32_t>::max()} + 1) return fallback;
        ++digits;
    }
    if (digits == 0) return fallback;
    int64_t value = negative ? -magnitude : magnitude;
    // So "+2147483648" gives the fallback, while "-2147483648" gives the 32-bit minimum. Also,
    // "12abc" gives 12, and "-" alone gives the fallback.
    if (value > std::numeric_limits<int32_t>::max()) return fallback;
    return static_cast<int32_t>(value);
}

IniWriter::~IniWriter() {
    WipeString(text_);
}

void IniWriter::Section(std::string_view name) {
    // A blank line separates sections; none is written before the first.
    if (!text_.empty()) text_ += '\n';
    text_ += '[';
    text_ += name;
    text_ += "]\n";
}

void IniWriter::Key(std::string_view key, std::string_view value) {
    size_t lineBreak = value.find_first_of("\r\n");
    if (lineBreak != std::string_view::npos) value = value.substr(0, lineBreak);
    // The value "x" with its quotes is written as ""x"". The reader strips only the outer pair and
    // gets "x" back.
    bool quote = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()) ||
                                    StripQuotes(value).size() != value.size());
    text_ += key;
    text_ += '=';
    if (quote) text_ += '"';
    text_ += value;
    if (quote) text_ += '"';
    text_ += '\n';
}

void IniWriter::Key(std::string_view key, int32_t value) {
    Key(key, std::to_string(value));
}

std::string IniSetValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
    // A single CR LF anywhere in the text makes every added line end in CR LF.
    const std::string_view eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    std::string newLine = std::string(key) + "=" + std::string(value) + std::string(eol);

    std::vector<std::string_view> lines = SplitKeepingEnds(text);
    bool seenSection = false;  // the first section of that name was entered
    bool inSection = false;
    size_t insertAt = std::string_view::npos;  // after the section's last entry
    size_t replaceAt = std::string_view::npos;
    // The scan stops at the header after the target section or at the first matching key. insertAt
    // ends up after the section's last entry, so trailing comments and blank lines stay below the
    // new key.
    for (size_t i = 0; i < lines.size(); ++i) {
        ParsedLine line = ParseLine(lines[i]);
        if (line.kind == ParsedLine::Section) {
            if (inSection) break;
            inSection = !seenSection && EqualsNoCase(line.name, section);
            seenSection = seenSection || inSection;
            // Set to the line after the header, so an empty section gets the key directly under
            // it.
            if (inSection) insertAt = i + 1;
        } else if (inSection && line.kind == ParsedLine::Entry) {
            insertAt = i + 1;
            if (EqualsNoCase(line.name, key)) {
                replaceAt = i;
                break;
            }
        }
    }

    std::string out;
    out.reserve(text.size() + newLine.size() + section.size() + 8);
    // Section not found. For example, "[a]\nx=1" with section b, key k and value v gives
    // "[a]\nx=1\n[b]\nk=v\n".
    if (insertAt == std::string_view::npos) {
        out.append(text);
        if (!out.empty() && out.back() != '\n') out += eol;
        out += '[';
        out += section;
        out += ']';
        out += eol;
        out += newLine;
        return out;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        // For example, "[s]\nk=1\n[t]\n" with s/k set to 2 gives "[s]\nk=2\n[t]\n".
        if (i == replaceAt) {
            out += newLine;
            continue;
        }
        if (replaceAt == std::string_view::npos && i == insertAt) out += newLine;
        out.append(lines[i]);
        // A last line without terminator must not run into an added line.
        if (i + 1 == insertAt && replaceAt == std::string_view::npos && out.back() != '\n') {
            out += eol;
        }
    }
    // The section's last entry is the text's last line, so no later line received the new key.
    if (replaceAt == std::string_view::npos && insertAt == lines.size()) out += newLine;
    return out;
}

}  // namespace qv
