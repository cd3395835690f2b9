// The replies a device queue keeps to answer a read again without the
// device (m_CacheLectura).
//
// A reply is kept under its read: unit, function, address and quantity as
// they go to the device (offsets applied), so that masters of lines with
// different offsets find the same block. It answers while younger than the
// age its queue gives, counted from its arrival at the relay. The queue
// decides what may be kept (a read's normal reply, never an exception, and
// only one that no write to its unit has overtaken) and drops a unit's
// replies before a write to it goes out; this class only keeps them within
// its bounds, the oldest going first when the entries or their bytes would
// exceed them. Loop thread only, like its queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

class ReadCache {
  public:
    // A read block: unit, function, address and quantity in one number.
    using Key = std::uint64_t;
    static Key KeyOf(const unsigned char* adu);
    static unsigned char UnitOf(Key key) { return static_cast<unsigned char>(key >> 40); }

    // A whole reply (MBAP header included) is at most 260 bytes, so the
    // bytes bound holds about 1,000 of them: far more blocks than a plant
    // polls from one device, and little memory per queue.
    static constexpr std::size_t kMaxEntries = 1024;
    static constexpr std::size_t kMaxBytes = 256 * 1024;

    // The reply kept for key, younger than ageMs at nowMs; null if none.
    const std::vector<unsigned char>* Find(Key key, std::int64_t nowMs, int ageMs);
    // Keeps a copy of the reply; false when memory for it was refused.
    bool Store(Key key, const unsigned char* adu, std::size_t length, std::int64_t nowMs);
    void DropUnit(unsigned char unit);
    void Clear();
    std::size_t Entries() const { return m_Entries.size(); }
    std::size_t Bytes() const { return m_Bytes; }

  private:
    struct Entry {
        std::vector<unsigned char> reply;
        std::int64_t storedMs;
        std::list<Key>::iterator age;  // its place in m_Order
    };
    void Erase(std::unordered_map<Key, Entry>::iterator it);

    std::unordered_map<Key, Entry> m_Entries;
    std::list<Key> m_Order;  // oldest first
    std::size_t m_Bytes = 0;
};
