// A device queue's kept replies; see read_cache.h.
#include "relay/upstream/read_cache.h"

#include <iterator>
#include <new>

namespace {

constexpr std::size_t kUnitByte = 6;

}  // namespace

ReadCache::Key ReadCache::KeyOf(const unsigned char* adu) {
    // Unit, function, address (2 bytes) and quantity (2 bytes): bytes 6 to 11.
    Key key = 0;
    // Big-endian, so the unit ends up in bits 40 to 47, where UnitOf looks: unit 1, function 3,
    // address 16, quantity 2 gives 0x010300100002.
    for (std::size_t i = kUnitByte; i < kUnitByte + 6; ++i) key = (key << 8) | adu[i];
    return key;
}

const std::vector<unsigned char>* ReadCache::Find(Key key, std::int64_t nowMs, int ageMs) {
    auto it = m_Entries.find(key);
    if (it == m_Entries.end()) return nullptr;
    // A reply exactly ageMs old is too old: stored at 5000 with an age of 1000, it answers at 5999
    // and is erased at 6000.
    if (nowMs - it->second.storedMs >= ageMs) {
        Erase(it);
        return nullptr;
    }
    return &it->second.reply;
}

bool ReadCache::Store(Key key, const unsigned char* adu, std::size_t length, std::int64_t nowMs) {
    // The old entry goes first, so that the new one takes the youngest place in m_Order; if memory
    // is then refused, the key has no reply.
    if (auto it = m_Entries.find(key); it != m_Entries.end()) Erase(it);
    try {
        m_Order.push_back(key);
        try {
            Entry entry{std::vector<unsigned char>(adu, adu + length), nowMs,
                        std::prev(m_Order.end())};
            m_Entries.emplace(key, std::move(entry));
        } catch (const std::bad_alloc&) {
            // Takes back the key just queued: m_Order and m_Entries must hold the same keys, or
            // eviction would look up a missing one.
            m_Order.pop_back();
            return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_Bytes += length;
    while (m_Entries.size() > kMaxEntries || m_Bytes > kMaxBytes)
        Erase(m_Entries.find(m_Order.front()));
    return true;
}

void ReadCache::DropUnit(unsigned char unit) {
    for (auto it = m_Entries.begin(); it != m_Entries.end();) {
        // Taken before Erase, which invalidates it but no other iterator of the map.
        auto next = std::next(it);
        if (UnitOf(it->first) == unit) Erase(it);
        it = next;
    }
}

void ReadCache::Clear() {
    m_Entries.clear();
    m_Order.clear();
    m_Bytes = 0;
}

void ReadCache::Erase(std::unordered_map<Key, Entry>::iterator it) {
    m_Bytes -= it->second.reply.size();
    m_Order.erase(it->second.age);
    m_Entries.erase(it);
}
