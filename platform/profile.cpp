// INI reading with the rules of the Windows profile functions.
//
// The file is read whole and indexed once per load: the index records where
// every section header and its body lie, and a key is looked up by scanning
// the lines of the first section of that name. This keeps a large file cheap
// in memory (no per-key allocation) while a lookup touches only its section.
// Nothing is kept between loads: the program reads its file once per run, so
// a cache would only add the question of when a changed file is seen.
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/descriptor.h"

namespace platform {
namespace {

// Nothing legitimate comes close; a bigger file is read up to this size so
// that a stray huge file cannot exhaust memory.
constexpr std::size_t kMaxProfileFileBytes = 64u * 1024u * 1024u;
constexpr std::size_t kReadChunkBytes = 64u * 1024u;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

bool IsQuote(char c) { return c == '"' || c == '\''; }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// One enclosing pair of the same quote goes, as the Windows functions drop
// it; what is inside, blanks included, stays as written.
std::string_view Unquote(std::string_view value) {
    if (value.size() >= 2 && IsQuote(value.front()) && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

// Calls visit(line) for every line of text[begin, end); stops early when
// visit returns false. A line ends at LF or CR, so CR LF files need no care.
template <typename Visit>
void ForEachLine(std::string_view text, std::size_t begin, std::size_t end, Visit visit) {
    std::size_t pos = begin;
    while (pos < end) {
        std::size_t stop = pos;
        while (stop < end && !IsLineEnd(text[stop])) ++stop;
        if (!visit(text.substr(pos, stop - pos), pos, stop)) return;
        pos = stop + 1;
    }
}

// The name of a section header line, or nothing when the line is not one.
std::optional<std::string_view> SectionName(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    line.remove_prefix(1);
    std::size_t close = line.find(']');
    if (close != std::string_view::npos) line = line.substr(0, close);
    return Trim(line);
}


bool ReadAll(int fd, std::string& out) {
    char chunk[kReadChunkBytes];
    while (out.size() < kMaxProfileFileBytes) {
        std::size_t want = std::min(sizeof chunk, kMaxProfileFileBytes - out.size());
        ssize_t got = ::read(fd, chunk, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (got == 0) break;
        out.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

// The whole text of the file at path, or nothing when it cannot be read
// (every key then has its default).
std::optional<std::string> ReadProfileText(const std::string& path) {
    // Non-blocking so that a FIFO in place of the file cannot hang us;
    // anything that is not a regular file is treated as missing.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.Get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    text.reserve(std::min(static_cast<std::size_t>(st.st_size), kMaxProfileFileBytes));
    if (!ReadAll(fd.Get(), text)) return std::nullopt;
    return text;
}

// The name and the value of a key line, or nothing when the line is not one
// (blank, a ';' comment, or without '=').
std::optional<std::pair<std::string_view, std::string_view>> KeyLine(std::string_view line) {
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';') return std::nullopt;
    std::size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    return std::make_pair(Trim(trimmed.substr(0, eq)), Trim(trimmed.substr(eq + 1)));
}

}  // namespace

ProfileFile::ProfileFile(const std::string& path) {
    std::optional<std::string> text = ReadProfileText(path);
    readable_ = text.has_value();
    if (text) text_ = std::move(*text);
    IndexSections();
}

std::vector<ProfileName> ProfileFile::Names() const {
    std::vector<ProfileName> names;
    std::string_view text = text_;
    int line = 1;
    std::size_t counted = 0;  // line feeds before here are in line
    ForEachLine(text, 0, text.size(), [&](std::string_view content, std::size_t start, std::size_t) {
        for (; counted < start; ++counted)
            if (text[counted] == '\n') ++line;
        if (auto name = SectionName(content))
            names.push_back({true, std::string(*name), line});
        else if (auto key = KeyLine(content))
            names.push_back({false, std::string(key->first), line});
        return true;
    });
    return names;
}

void ProfileFile::IndexSections() {
    std::string_view text = text_;
    ForEachLine(text, 0, text.size(), [&](std::string_view line, std::size_t start, std::size_t stop) {
        if (auto name = SectionName(line)) {
            if (!sections_.empty()) sections_.back().bodyEnd = static_cast<std::uint32_t>(start);
            const auto nameBegin = static_cast<std::uint32_t>(name->data() - text.data());
            sections_.push_back({nameBegin, static_cast<std::uint32_t>(name->size()),
                                 static_cast<std::uint32_t>(stop), static_cast<std::uint32_t>(stop)});
        }
        return true;
    });
    if (!sections_.empty()) sections_.back().bodyEnd = static_cast<std::uint32_t>(text.size());
}

const ProfileFile::Section* ProfileFile::FindSection(std::string_view wanted) const {
    std::string_view text = text_;
    for (const Section& entry : sections_)
        if (EqualsIgnoreCase(text.substr(entry.nameBegin, entry.nameLength), wanted)) return &entry;
    return nullptr;
}

// The value text of key in section (blanks trimmed, enclosing quotes
// dropped), or nothing when the section or the key is missing.
std::optional<std::string_view> ProfileFile::LookUp(const std::string& section,
                                                    const std::string& key) const {
    if (key.empty()) return std::nullopt;
    const Section* entry = FindSection(Trim(section));
    if (entry == nullptr) return std::nullopt;

    std::string_view wanted = Trim(key);
    std::optional<std::string_view> found;
    ForEachLine(text_, entry->bodyBegin, entry->bodyEnd,
                [&](std::string_view line, std::size_t, std::size_t) {
                    auto keyLine = KeyLine(line);
                    if (!keyLine || !EqualsIgnoreCase(keyLine->first, wanted)) return true;
                    std::string_view value = keyLine->second;
                    // The callers deal in C texts: a NUL byte ends the value
                    // (before the quotes are looked at, as a C text would be).
                    value = value.substr(0, value.find('\0'));
                    found = Unquote(value);
                    return false;
                });
    return found;
}

std::string ProfileFile::GetString(const std::string& section, const std::string& key,
                                   const std::string& defaultValue, std::size_t bufferSize) const {
    if (bufferSize == 0) return {};
    std::optional<std::string_view> value = LookUp(section, key);
    std::string_view result = (value && !value->empty()) ? *value : std::string_view(defaultValue);
    return std::string(result.substr(0, bufferSize - 1));
}

int ProfileFile::GetInt(const std::string& section, const std::string& key, int defaultValue) const {
    std::optional<std::string_view> value = LookUp(section, key);
    if (!value || value->empty()) return defaultValue;

    std::string_view digits = *value;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Unsigned arithmetic wraps modulo 2^32 by definition, which is the
    // documented result for numbers beyond 32 bits.
    std::uint32_t number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') break;
        number = number * 10u + static_cast<std::uint32_t>(c - '0');
    }
    if (negative) number = 0u - number;
    return static_cast<int>(number);
}

std::string GetProfileString(const std::string& section, const std::string& key,
                             const std::string& defaultValue, std::size_t bufferSize,
                             const std::string& path) {
    if (bufferSize == 0) return {};
    return ProfileFile(path).GetString(section, key, defaultValue, bufferSize);
}

int GetProfileInt(const std::string& section, const std::string& key, int defaultValue,
                  const std::string& path) {
    return ProfileFile(path).GetInt(section, key, defaultValue);
}

}  // namespace platform
