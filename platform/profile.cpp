// INI reading with the rules of the Windows profile functions.
//
// The file is read whole and indexed once: the index records where every
// section header and its body lie, and a key is looked up by scanning the
// lines of the first section of that name. This keeps a large file cheap in
// memory (no per-key allocation) while a lookup touches only its section.
// The index is cached per path and trusted only while the file's identity
// (device, inode, size, modification and change times) is what it was when
// it was read. Files whose change time is too recent to tell two writes
// apart are not cached at all, because file system time stamps are coarse:
// a rewrite of the same size within one tick would otherwise look unchanged.
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {
namespace {

// Nothing legitimate comes close; a bigger file is read up to this size so
// that a stray huge file cannot exhaust memory.
constexpr std::size_t kMaxProfileFileBytes = 64u * 1024u * 1024u;
constexpr std::size_t kReadChunkBytes = 64u * 1024u;
// A file changed less than this long ago is read again on every call.
constexpr std::time_t kRacyWindowSeconds = 2;
// Distinct files whose index is kept; the program reads one.
constexpr std::size_t kMaxCachedFiles = 8;

// Offsets into the file text; the read limit keeps them within 32 bits, which
// halves the index of a file made of little but section headers.
struct SectionEntry {
    std::uint32_t nameBegin = 0;
    std::uint32_t nameLength = 0;
    std::uint32_t bodyBegin = 0;
    std::uint32_t bodyEnd = 0;
};

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const FileIdentity&) const = default;
};

struct ParsedProfile {
    FileIdentity identity;
    std::string text;
    // Every section header in file order; a lookup takes the first match, so
    // the bodies of repeated sections are never searched.
    std::vector<SectionEntry> sections;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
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

void IndexSections(ParsedProfile& profile) {
    std::string_view text = profile.text;
    ForEachLine(text, 0, text.size(), [&](std::string_view line, std::size_t start, std::size_t stop) {
        if (auto name = SectionName(line)) {
            if (!profile.sections.empty()) profile.sections.back().bodyEnd = static_cast<std::uint32_t>(start);
            const auto nameBegin = static_cast<std::uint32_t>(name->data() - text.data());
            profile.sections.push_back({nameBegin, static_cast<std::uint32_t>(name->size()),
                                        static_cast<std::uint32_t>(stop), static_cast<std::uint32_t>(stop)});
        }
        return true;
    });
    if (!profile.sections.empty()) profile.sections.back().bodyEnd = static_cast<std::uint32_t>(text.size());
}

const SectionEntry* FindSection(const ParsedProfile& profile, std::string_view wanted) {
    std::string_view text = profile.text;
    for (const SectionEntry& entry : profile.sections)
        if (EqualsIgnoreCase(text.substr(entry.nameBegin, entry.nameLength), wanted)) return &entry;
    return nullptr;
}

std::int64_t Nanoseconds(const timespec& ts) {
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

FileIdentity IdentityOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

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

class ProfileCache {
public:
    // The parsed file at path, or null when it cannot be read.
    std::shared_ptr<const ParsedProfile> Get(const std::string& path) {
        // Non-blocking so that a FIFO in place of the file cannot hang us;
        // anything that is not a regular file is treated as missing.
        FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (fd.get() < 0) return nullptr;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
        FileIdentity identity = IdentityOf(st);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = entries_.find(path);
            if (it != entries_.end() && it->second->identity == identity) return it->second;
        }

        auto parsed = std::make_shared<ParsedProfile>();
        parsed->identity = identity;
        parsed->text.reserve(std::min(static_cast<std::size_t>(st.st_size), kMaxProfileFileBytes));
        if (!ReadAll(fd.get(), parsed->text)) return nullptr;
        IndexSections(*parsed);

        std::time_t now = std::time(nullptr);
        if (st.st_ctim.tv_sec < now - kRacyWindowSeconds) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (entries_.size() >= kMaxCachedFiles && !entries_.contains(path)) entries_.clear();
            entries_[path] = parsed;
        }
        return parsed;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const ParsedProfile>> entries_;
};

ProfileCache& Cache() {
    static ProfileCache cache;
    return cache;
}

// The raw value text of key in section (blanks trimmed), or nothing when the
// file, the section or the key is missing.
std::optional<std::string> LookUp(const std::string& section, const std::string& key,
                                  const std::string& path) {
    if (key.empty()) return std::nullopt;
    std::shared_ptr<const ParsedProfile> profile = Cache().Get(path);
    if (!profile) return std::nullopt;
    const SectionEntry* entry = FindSection(*profile, Trim(section));
    if (entry == nullptr) return std::nullopt;

    std::string_view wanted = Trim(key);
    std::optional<std::string> found;
    ForEachLine(profile->text, entry->bodyBegin, entry->bodyEnd,
                [&](std::string_view line, std::size_t, std::size_t) {
                    std::string_view trimmed = Trim(line);
                    if (trimmed.empty() || trimmed.front() == ';') return true;
                    std::size_t eq = trimmed.find('=');
                    if (eq == std::string_view::npos) return true;
                    if (!EqualsIgnoreCase(Trim(trimmed.substr(0, eq)), wanted)) return true;
                    std::string_view value = Trim(trimmed.substr(eq + 1));
                    // The callers deal in C texts: a NUL byte ends the value.
                    value = value.substr(0, value.find('\0'));
                    found.emplace(value);
                    return false;
                });
    return found;
}

}  // namespace

std::string GetProfileString(const std::string& section, const std::string& key,
                             const std::string& defaultValue, std::size_t bufferSize,
                             const std::string& path) {
    if (bufferSize == 0) return {};
    std::optional<std::string> value = LookUp(section, key, path);
    std::string result = (value && !value->empty()) ? std::move(*value) : defaultValue;
    if (result.size() > bufferSize - 1) result.resize(bufferSize - 1);
    return result;
}

int GetProfileInt(const std::string& section, const std::string& key, int defaultValue,
                  const std::string& path) {
    std::optional<std::string> value = LookUp(section, key, path);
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

}  // namespace platform
