// What a session hands its requests to: the upstream of a unit.
//
// A line routes each unit id to a target, and its own device is the
// default one. Whatever the kind behind it (a line's shared connection, a
// session's own connection to the line's device, a target of the routes
// over Modbus/TCP, TLS, RTU over TCP, a serial bus or Modbus/UDP), the
// session (or a UDP line's sender, udp_line.h) sees one
// Upstream per unit and hands every request to it the same way:
//
//   - Attach before the first Submit, Detach at the end; after Detach the
//     upstream never calls that master again (a reply still on its way is
//     dropped there).
//   - Every Submit gets exactly one answer through DeliverReply: the
//     device's reply with the master's transaction id, or an exception the
//     relay makes (0x0A path unavailable, 0x0B no response, 0x03 for a
//     request the check refuses). It may come from inside Submit. Length 0
//     settles a request that gets nothing: a broadcast on a bus, or one too
//     short to name a function.
//
// A session counts what it has handed over and not had answered, and its
// idle limit waits for those answers, so a request left without one would
// keep the session's idle limit off for good.
//
// One upstream keeps the older contract of a per-master line without
// routes (pass_through.h, AnswersEach false): it passes the device's
// replies on as they come, framed, however many there are, and its failure
// ends the master's session (UpstreamLost). Its requests are not counted:
// the session's idle limit bounds a device that stays silent.
//
// Loop thread only: an upstream and the masters that submit to it live on
// one event loop.
#pragma once

#include <cstdarg>
#include <cstddef>

class LineContext;

// A master as an upstream sees it: where its answers go, and its trace,
// where the upstream writes what became of its requests.
class UpstreamMaster {
  public:
    virtual void DeliverReply(const unsigned char* data, std::size_t length) = 0;
    // An upstream the master cannot go on without (its own connection to
    // its device, pass_through.h) has failed: the master's session ends.
    virtual void UpstreamLost() {}
    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void TraceV(const char* format, va_list args) { MasterTrace(format, args); }

  protected:
    virtual void MasterTrace(const char* format, va_list args) = 0;
    ~UpstreamMaster() = default;
};

inline void UpstreamMaster::Trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    MasterTrace(format, args);
    va_end(args);
}

class Upstream {
  public:
    virtual ~Upstream() = default;

    virtual void Attach(UpstreamMaster* master) = 0;
    virtual void Detach(UpstreamMaster* master) = 0;
    // adu: one complete request as the master framed it, which the upstream
    // may change in place. origin: the line whose offsets and counters the
    // request takes (a target serves several lines); null: the upstream's
    // own line.
    virtual void Submit(UpstreamMaster* master, unsigned char* adu, std::size_t length,
                        const LineContext* origin = nullptr) = 0;
    // False for the one upstream that passes the device's bytes on as they
    // come rather than answering each request once (pass_through.h).
    virtual bool AnswersEach() const { return true; }
};
