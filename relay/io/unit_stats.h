// What a target knows of each unit behind it, for the metrics endpoint and
// the status page.
//
// A target's queue is the only writer (it lives on one loop); the metrics
// and the page read from their own threads, so every field is a relaxed
// atomic and a reader takes each value whole, not a snapshot of a unit. A
// unit shows only once it has been asked: the series of one target stay at
// most kMaxUnit, whatever the masters send. Unit 0 (the broadcast) is never
// a unit of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

class CUnidadesStats {
  public:
    static constexpr int kMaxUnit = 247;

    struct Unit {
        std::atomic<bool> asked{false};
        std::atomic<bool> up{true};
        std::atomic<std::uint64_t> requests{0};    // sent to the unit, retries not counted
        std::atomic<std::uint64_t> timeouts{0};    // attempts left without a reply in time
        std::atomic<std::uint64_t> mismatches{0};  // replies refused: CRC, unit, function, size
    };

    // Null for unit 0 and for ids beyond kMaxUnit, which no route reaches.
    Unit* Find(int unit) {
        return unit >= 1 && unit <= kMaxUnit ? &m_Units[static_cast<std::size_t>(unit)] : nullptr;
    }
    const Unit& Get(int unit) const { return m_Units[static_cast<std::size_t>(unit)]; }
    bool Asked(int unit) const { return Get(unit).asked.load(std::memory_order_relaxed); }

  private:
    std::array<Unit, kMaxUnit + 1> m_Units{};
};
