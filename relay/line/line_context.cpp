/*
 * Moves a line's state code and writes its trace and main-log records. State and settings belong
 * to the listener and are reached by reference; the rate limiters and their lock are the context's
 * own. LogMain limits nothing itself, so callers ask AllowMainLogRecord first where repeats
 * matter.
 */
#include "relay/line/line_context.h"

#include <algorithm>
#include <cstdio>

#include "log/event_log.h"
#include "log/trace.h"
#include "relay/io/refresh_status.h"

bool LineContext::ChangeState(std::initializer_list<int> from, int to) {
    int state = m_State.load();
    while (std::find(from.begin(), from.end(), state) != from.end()) {
        // A failed exchange, even a spurious one, reloads state, so the loop tests the current
        // value against from again and never overwrites another thread's move.
        if (m_State.compare_exchange_weak(state, to)) {
            WM_REFRESH_STATUS.Post();
            return true;
        }
    }
    return false;
}

void LineContext::Trace(const char* format, va_list args) const {
    // Read at each call because the level can change while the line runs.
    WriteServerTrace(m_Settings.m_ModoDesarrollo.load(std::memory_order_relaxed),
                     m_ListenSocket.Get(), m_Settings.m_NumLinea, kServerLogBufferSize, format,
                     args);
}

void LineContext::Trace(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    Trace(format, args);
    va_end(args);
}

bool LineContext::AllowMainLogRecord(std::uint32_t address, About about) {
    std::lock_guard<std::mutex> guard(m_LimiterLock);
    relay::LogRateLimiter& limiter = about == About::device        ? m_DeviceLimiter
                                     : about == About::masterWrite ? m_WriteLimiter
                                                                   : m_MasterLimiter;
    return limiter.Allow(address, relay::LogRateLimiter::Clock::now());
}

void LineContext::LogMain(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogEventoV(g_EventosFile, kMainLogIndex, format, args);
    va_end(args);
}
