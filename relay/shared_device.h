// One device connection shared by all the masters of a line.
//
// Many devices (meters, inverters, serial converters) accept a single TCP
// connection. On a line with m_ConexionCompartida=1 the listener keeps one
// CSharedDevice, and every session of the line lives on the same event loop
// as it, so the queue, the connection and the sessions are touched by one
// thread only and hold plain pointers to each other.
//
// The road of a request: the session frames it and hands it over (Submit);
// it is checked and offset as on any line, queued in order of arrival, and
// sent when fewer than m_PeticionesEnVuelo requests are outstanding, with a
// fresh transaction id of the line's own. The reply is matched by that id,
// given the master's id back (and, for a coil write, the master's address),
// and handed to the session that asked. A reply that matches nothing is
// dropped. A master is never left without an answer: no reply within
// m_TiempoRespuesta gives exception 0x0B, a device that cannot be reached or
// a full queue gives 0x0A.
//
// The connection is opened when the first request needs it and kept while
// masters are attached; a lost connection is made again at once, a failed
// attempt again after a back-off of 1 s doubling to 30 s, never two attempts
// at a time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "platform/event_loop.h"
#include "platform/signal.h"
#include "platform/socket.h"
#include "relay/mbap_framer.h"
#include "relay/session.h"

class CModTCP_Server;
struct SessionLoop;

inline constexpr int kBackoffFirstMs = 1000;
inline constexpr int kBackoffMaxMs = 30000;

class CSharedDevice final : public platform::EventLoop::Handler, public platform::LoopTimer {
public:
    CSharedDevice(CModTCP_Server& server, SessionLoop& loop);
    ~CSharedDevice();
    CSharedDevice(const CSharedDevice&) = delete;
    CSharedDevice& operator=(const CSharedDevice&) = delete;

    SessionLoop& Loop() const { return m_Loop; }

    // Loop thread only.
    void Attach(CModTCP_Session* session);
    void Detach(CModTCP_Session* session);
    void Submit(CModTCP_Session* session, unsigned char* adu, std::size_t length);

    // Any thread: closes the connection and forgets every request (the
    // sessions are being stopped too). Waits up to timeoutMs for the loop to
    // have done it; the object can be used again afterwards.
    bool Shutdown(int timeoutMs);

    void Dispatch(const std::array<std::uint32_t, platform::EventLoop::kMaxTags>& ready) override;
    void OnTimer() override;

private:
    struct Request {
        CModTCP_Session* session;  // null once its master has gone
        std::uint16_t masterTid;
        std::uint16_t deviceTid;
        std::int64_t deadlineMs;
        std::int64_t sentUs;
        std::size_t length;
        std::array<unsigned char, MbapFramer::kMaxAdu> adu;
    };
    // A matched reply on its way to its master.
    struct Reply {
        CModTCP_Session* session;
        std::size_t length;
        std::array<unsigned char, MbapFramer::kMaxAdu> adu;
    };
    enum class Link { kDown, kConnecting, kSettling, kUp, kBackoff };

    void Connect();
    void OnConnected();
    void ConnectFailed(int err);
    void AttemptFailed();
    void Lost(const char* why);
    void Close();
    void Pump();
    void OnReply(unsigned char* adu, std::size_t length);
    void Deliver();
    void Answer(Request& request, unsigned char code, const char* trace);
    void AnswerAll(std::deque<Request>& requests, unsigned char code, const char* trace);
    bool Flush();
    void UpdateInterest();
    void ArmTimer();
    void SetState(int from, int to);
    std::int64_t PauseEndMs() const;
    void ShutdownInLoop();

    CModTCP_Server& m_Server;
    SessionLoop& m_Loop;
    platform::SocketHandle m_Socket;
    Link m_Link = Link::kDown;
    int m_Masters = 0;
    int m_BackoffMs = kBackoffFirstMs;
    std::int64_t m_LinkUntilMs = 0;      // end of the settling wait or the back-off
    std::int64_t m_LastReplyEndMs = -1;  // for the pause between requests
    std::uint16_t m_NextTid = 0;
    std::uint32_t m_Interest = 0;
    std::deque<Request> m_Queue;
    std::deque<Request> m_InFlight;
    std::vector<Reply> m_Ready;
    MbapFramer m_Framer;
    PendingBytes m_ToDevice;
};
