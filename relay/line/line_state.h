// The state a line shows, and its last failure, as every reader sees them.
//
// A line's state is its listener's code while it is not running; while it
// runs ("TAREA CARGADA") it is that of the first target it routes to that
// cannot be reached or does not answer, so that a bus that cannot be opened
// shows on the lines that use it. The status line, the window, the service
// manager's status text, the status page and qorvex_line_state/_code all
// read it through LineStateReader::Read, so they never disagree.
//
// The reader holds pointers to the state codes and counters of the line and
// of its targets, and the targets' names copied when the routes are set: it
// is a value, copied by the metrics endpoint when it starts, and reading it
// takes only relaxed atomic loads (and the small lock of each last failure).
// It is built while no listener thread runs and never changed while one
// does; whatever reads a copy is stopped before the line or a target it
// points at goes away.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "relay/io/line_stats.h"

class LineStateReader {
  public:
    LineStateReader(const std::atomic<int>& own, const CLineaStats& stats)
        : m_Own(&own), m_Stats(&stats) {}

    // While no listener thread runs: the targets the line routes to.
    void ClearTargets() { m_Targets.clear(); }
    // A target named twice is kept once.
    void AddTarget(const std::string& name, const std::atomic<int>& estado,
                   const CLineaStats& stats);

    int Read() const;
    // The latest of the line's own last failure and those of its targets; a
    // target's is headed by its name ("Destino0: ERROR ...").
    CUltimoFallo::Value LastFailure() const;

  private:
    struct Target {
        std::string name;
        const std::atomic<int>* estado;
        const CLineaStats* stats;
    };

    const std::atomic<int>* m_Own;
    const CLineaStats* m_Stats;
    std::vector<Target> m_Targets;
};
