// Counters of one line, written by the relay and read by the metrics
// endpoint and its status page.
//
// Every counter is a relaxed atomic: the event loops add to them on the hot
// path, and a reader on another thread only needs each value whole, not a
// consistent snapshot of all of them. Counters only grow; sessionsOpen is a
// gauge. The last failure is a text, so it has a small lock of its own,
// never held for more than a copy and taken by nothing else.
#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

// Upper bounds, in microseconds, of the buckets of the device reply time
// histogram (from a request's send to the device to its reply). A last
// bucket without a bound (+Inf) follows them.
inline constexpr std::array<std::uint32_t, 12> kReplyTimeBucketsUs = {
    500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000};

// The reason of a line's last failure, as its main-log record gave it, and
// when (wall clock). Written where the listener records a line failure (a
// bind or listen that fails, a configuration it cannot honour); kept after
// the line recovers, since the state says whether it still fails.
class CUltimoFallo {
  public:
    struct Value {
        std::string text;  // Windows-1252, empty: no failure yet
        std::time_t when = 0;
    };

    void Set(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[kMaxText];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        const std::time_t now = std::time(nullptr);
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Value.text = text;
        m_Value.when = now;
    }
    Value Get() const {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Value;
    }

  private:
    static constexpr std::size_t kMaxText = 512;
    mutable std::mutex m_Lock;
    Value m_Value;
};

// The counters of one line as one writer keeps them.
struct CLineaCounters {
    using Counter = std::atomic<std::uint64_t>;

    Counter sessionsTotal{0};
    Counter requestsForwarded{0};        // sent to the device
    Counter requestsDroppedCheck{0};     // failed the length check or could not be framed
    Counter requestsRefusedRules{0};     // answered by the relay under the write rules
    Counter mastersRefused{0};           // closed at accept: allow-list or session cap (both)
    Counter mastersRefusedAllowList{0};  // of those, not on the allow-list
    Counter mastersRefusedCap{0};        // of those, beyond m_MaxSesiones or the descriptor share
    Counter heldDropped{0};              // held-back requests dropped at the bound
    Counter bytesFromMasters{0};
    Counter bytesToMasters{0};
    Counter bytesToDevice{0};
    Counter bytesFromDevice{0};
    Counter deviceConnects{0};         // connect attempts
    Counter deviceConnectFailures{0};  // attempts that failed
    Counter deviceTimeouts{0};         // answered 0x0B: no reply within the limit
    Counter answersUnavailable{0};     // answered 0x0A: queue full or device unreachable
    Counter tlsHandshakeFailures{0};   // either side
    Counter idleCloses{0};             // sessions ended by the idle or negotiation limit
    Counter repliesMismatched{0};      // replies dropped: unit or function not the request's
    Counter repliesBadCrc{0};          // RTU replies dropped: wrong CRC
    Counter retries{0};                // requests sent again (m_Reintentos)
    Counter repliesLate{0};            // RTU: replies that came after their request was given up
    Counter bytesDiscarded{0};         // RTU: bytes waiting on the wire when a request was sent
    Counter readsMerged{0};            // reads answered by an identical one's reply, not sent
    Counter cacheHits{0};              // reads answered from a kept reply (m_CacheLectura)
    Counter cacheMisses{0};            // reads with a cache age that found no reply young enough
    Counter repliesUnknownId{0};       // replies dropped: no request out has their id
    Counter datagramsDropped{0};       // UDP: not one whole ADU, or beyond the line's bound

    // Reply time histogram: count per bucket (not cumulative; the last entry
    // is beyond the last bound), the sum in microseconds and the count.
    std::array<Counter, kReplyTimeBucketsUs.size() + 1> replyTimeBuckets{};
    Counter replyTimeSumUs{0};
    Counter replyTimeCount{0};
};

// Which block of every line's counters this thread writes: the session
// loops take one each (SetStatsShard), every other thread the first.
inline thread_local unsigned t_StatsShard = 0;
inline void SetStatsShard(unsigned shard) {
    t_StatsShard = shard;
}

// A line's counters are kept in one block per writer, each on cache lines of
// its own, so that the loops counting requests on the same line never write
// to a shared line of memory; a reader adds the blocks up. With more loops
// than blocks two loops share one, which the atomics keep exact.
class CLineaStats {
  public:
    using Counter = CLineaCounters::Counter;
    using Field = Counter CLineaCounters::*;
    static constexpr unsigned kShards = 8;

    std::atomic<std::int64_t> sessionsOpen{0};  // a gauge, moved at a session's start and end
    std::atomic<std::int64_t> queueDepth{0};    // a gauge: a queue's requests queued or out
    CUltimoFallo lastFailure;
    // When the counters began (wall clock): they are born with their line or
    // target, and a line that restarts has new ones.
    const std::time_t started = std::time(nullptr);

    void Add(Field field, std::uint64_t n = 1) {
        (Mine().*field).fetch_add(n, std::memory_order_relaxed);
    }
    void AddReplyTime(std::uint64_t us) {
        std::size_t i = 0;
        while (i < kReplyTimeBucketsUs.size() && us > kReplyTimeBucketsUs[i]) ++i;
        CLineaCounters& mine = Mine();
        mine.replyTimeBuckets[i].fetch_add(1, std::memory_order_relaxed);
        mine.replyTimeSumUs.fetch_add(us, std::memory_order_relaxed);
        mine.replyTimeCount.fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t Read(Field field) const {
        std::uint64_t sum = 0;
        for (const Shard& shard : m_Shards) sum += (shard.*field).load(std::memory_order_relaxed);
        return sum;
    }
    std::uint64_t ReadBucket(std::size_t i) const {
        std::uint64_t sum = 0;
        for (const Shard& shard : m_Shards)
            sum += shard.replyTimeBuckets[i].load(std::memory_order_relaxed);
        return sum;
    }

  private:
    struct alignas(64) Shard : CLineaCounters {};
    CLineaCounters& Mine() { return m_Shards[t_StatsShard % kShards]; }
    std::array<Shard, kShards> m_Shards{};
};
