// A line whose masters are on a serial bus (m_Tipo rtu or ascii): the
// relay is a slave there, for the unit ids in m_Unidades and no others.
//
// It is the bus's listener kind, beside the TCP listener's sessions: one
// object per bus line, on the event loop of the line's queues (the
// targets' loop on a line with routes), that holds the port for the whole
// run (OpenSerialPort, as a bus target holds its own) and reads the bus's
// frames. A frame for a unit the line answers as is checked and handed to
// the upstream of its unit exactly as a TCP master's request is (the
// line's write rules first, then its routes or its own device, whose queue
// applies the offsets), in Modbus/TCP form with a transaction id of the
// bus's own; the answer goes back on the bus, in the bus's framing, as soon
// as it comes. A frame for any other unit is another slave's and is left
// alone; a frame with a wrong CRC or LRC, or cut short, is dropped.
//
// The bus's master waits for one answer at a time: while a request is in
// progress a new one is traced and dropped (it replaces nothing), and the
// request gets 0x0B when no answer has come within m_TiempoRespuesta. An
// answer that comes after that, or that is not the request's, is dropped,
// so the bus never carries an answer for another unit or request. A
// broadcast (unit 0) goes where unit 0 is routed, or to the line's own
// device, and is never answered.
//
// Threads: the window thread calls Start and Shutdown; everything else
// runs on the loop. A port that cannot be opened, or that fails, is opened
// again after 1 s, doubling to 30 s, with one main-log record per episode.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/descriptor.h"
#include "platform/event_loop.h"
#include "relay/io/pending_bytes.h"
#include "relay/io/session_loops.h"
#include "relay/line/line_context.h"
#include "relay/link/device_link.h"
#include "relay/link/serial_port.h"
#include "relay/modbus/ascii_framer.h"
#include "relay/modbus/mbap_framer.h"
#include "relay/modbus/rtu_framer.h"
#include "relay/upstream/device_queue.h"
#include "relay/upstream/upstream.h"

class SerialMaster final : public platform::EventLoop::Handler,
                           public platform::LoopTimer,
                           public UpstreamMaster,
                           private LinkTracer {
  public:
    // shared: the line's shared queue (m_ConexionCompartida), or null: the
    // bus then has a queue of its own toward the line's device.
    SerialMaster(LineContext& line, SessionLoop& loop, Upstream* shared);
    ~SerialMaster();
    SerialMaster(const SerialMaster&) = delete;
    SerialMaster& operator=(const SerialMaster&) = delete;

    // Any thread: opens the port on the loop (and keeps it open).
    void Start();
    // Any thread: closes the port and leaves every upstream, on the loop;
    // waits up to timeoutMs for it. False when the loop did not do it in
    // time: the object must then be left allocated.
    bool Shutdown(int timeoutMs);

    SessionLoop& Loop() const { return m_Loop; }

    // Loop thread only.
    void DeliverReply(const unsigned char* data, std::size_t length) override;
    void Dispatch(const std::array<std::uint32_t, platform::EventLoop::kMaxTags>& ready) override;
    void OnTimer() override;

  private:
    void MasterTrace(const char* format, va_list args) override;
    void LinkTrace(const char* format, va_list args) override { MasterTrace(format, args); }
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    void Open();
    void PortFailed(const std::string& failure);
    void ClosePort();
    void ReadBus();
    void TakeRtu(const unsigned char* data, std::size_t length, std::int64_t now);
    void TakeAscii(const unsigned char* data, std::size_t length, std::int64_t now);
    void EndRtuFrameBySilence();
    // False for a frame whose CRC is wrong.
    bool OnFrame(const unsigned char* frame, std::size_t length);
    void Answer(const unsigned char* adu, std::size_t length);
    void AnswerException(unsigned char code);
    bool WriteBus(const unsigned char* data, std::size_t length);
    long Write(const unsigned char* data, std::size_t length);
    Upstream* UpstreamOf(unsigned char unit);
    Upstream* Use(Upstream* upstream);
    void ArmTimer();
    void Count(CLineaStats::Field counter, std::uint64_t n = 1) { m_Line.Count(counter, n); }

    LineContext& m_Line;
    SessionLoop& m_Loop;
    Upstream* m_pShared;
    const bool m_Ascii;
    const long m_SilenceUs;         // RTU: 3.5 characters end a frame
    const long m_InterCharacterUs;  // ASCII: the longest pause inside a frame
    std::array<bool, 256> m_Unidades{};
    SerialLinkSettings m_Port;

    // Loop thread only from here on.
    platform::Descriptor m_Fd;
    std::uint32_t m_Interest = 0;
    bool m_Stopped = true;
    bool m_Failing = false;  // the main log has this episode's first failure
    int m_BackoffMs = 0;
    std::int64_t m_ReopenUs = -1;
    PendingBytes m_ToBus;

    // The frame being received.
    std::array<unsigned char, rtu::kMaxFrame> m_Frame{};
    std::size_t m_FrameLength = 0;
    bool m_Discarding = false;  // RTU: the rest, up to the next silence, is dropped
    std::int64_t m_LastByteUs = -1;
    ascii::Collector m_AsciiFrame;

    // The one request in progress.
    bool m_Waiting = false;
    std::uint16_t m_Tid = 0;
    std::int64_t m_DeadlineUs = -1;
    std::array<unsigned char, MbapFramer::kMaxAdu> m_Request{};
    std::size_t m_RequestLength = 0;
    std::uint16_t m_NextTid = 0;
    // Broadcasts handed on and not settled: their answers go nowhere.
    std::vector<std::uint16_t> m_Broadcasts;

    std::vector<Upstream*> m_Upstreams;
    std::unique_ptr<DeviceQueue> m_pOwn;
};
