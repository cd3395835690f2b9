// The process's descriptors for sessions, divided among the lines.
//
// The budget is the soft descriptor limit (RLIMIT_NOFILE) less a reserve
// for everything that is not a session: the standard streams, the log's
// files and its spare descriptor, the instance guard, the metrics endpoint
// (kDescriptorReserve), two per event loop, and per running line its
// listening socket, its accept ring on io_uring, a shared device connection
// and its reconnects and a refused master's moment between accept and close
// (five).
//
// A session costs two descriptors on a plain line (master and device) and
// one on a shared line (the master; the device connection is the line's).
// It takes them at accept, before it exists, and gives them back when it
// ends, so that a line never accepts a master it cannot give a device
// socket.
//
// The rule: each running line has a fair share, the budget divided by the
// number of running lines. A line may always grow within its share; beyond
// it, only out of what is free once every other line's unused share is set
// aside. A line flooded with connections therefore takes at most its share
// and whatever the other lines do not need, and a quiet line always finds
// its share when its masters come.
#pragma once

#include <atomic>

class DescriptorShare {
  public:
    DescriptorShare() = default;
    ~DescriptorShare();
    DescriptorShare(const DescriptorShare&) = delete;
    DescriptorShare& operator=(const DescriptorShare&) = delete;

    // The line runs (listener thread start) or no longer does; only a
    // running line has a share set aside for it.
    void Join();
    void Leave();
    // Takes count descriptors for a new session; false when the rule above
    // refuses them. Listener thread.
    bool Take(int count);
    // The most that Take would grant now: what the listener may accept
    // ahead of judging. Listener thread.
    int Room();
    // Gives back what a session took; any thread.
    void Give(int count);

    int Used() const { return used_.load(std::memory_order_relaxed); }
    // The figures of the last refusal, for its record.
    int Share() const { return share_; }
    int Budget() const { return budget_; }

  private:
    int RoomLocked();

    std::atomic<int> used_{0};
    bool joined_ = false;  // under the registry's lock
    int share_ = 0;
    int budget_ = 0;
};
