// Counters of one line, written by the relay and read by the metrics
// endpoint.
//
// Every field is a relaxed atomic: the event loops add to them on the hot
// path, and a reader on another thread only needs each value whole, not a
// consistent snapshot of all of them. Counters only grow; sessionsOpen is a
// gauge.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

// Upper bounds, in microseconds, of the buckets of the device reply time
// histogram (from a request's send to the device to its reply). A last
// bucket without a bound (+Inf) follows them.
inline constexpr std::array<std::uint32_t, 12> kReplyTimeBucketsUs = {
    500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000};

struct CLineaStats {
    using Counter = std::atomic<std::uint64_t>;

    std::atomic<std::int64_t> sessionsOpen{0};
    Counter sessionsTotal{0};
    Counter requestsForwarded{0};     // sent to the device
    Counter requestsDroppedCheck{0};  // failed the length check or could not be framed
    Counter requestsRefusedRules{0};  // answered by the relay under the write rules
    Counter mastersRefused{0};        // closed at accept: allow-list or session cap (both)
    Counter mastersRefusedAllowList{0};  // of those, not on the allow-list
    Counter mastersRefusedCap{0};        // of those, beyond m_MaxSesiones or the descriptor share
    Counter heldDropped{0};           // held-back requests dropped at the bound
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

    // Reply time histogram: count per bucket (not cumulative; the last entry
    // is beyond the last bound), the sum in microseconds and the count.
    std::array<Counter, kReplyTimeBucketsUs.size() + 1> replyTimeBuckets{};
    Counter replyTimeSumUs{0};
    Counter replyTimeCount{0};

    void Add(Counter& counter, std::uint64_t n = 1) {
        counter.fetch_add(n, std::memory_order_relaxed);
    }
    void AddReplyTime(std::uint64_t us) {
        std::size_t i = 0;
        while (i < kReplyTimeBucketsUs.size() && us > kReplyTimeBucketsUs[i]) ++i;
        Add(replyTimeBuckets[i]);
        Add(replyTimeSumUs, us);
        Add(replyTimeCount);
    }
};
