// One relayed master connection.
//
// The listener accepts a master, fills a session with the line's settings and
// starts it. The session's thread connects to the line's device, passes every
// master block through the request check to the device and every device block
// back to the master unchanged. Blocks that arrive before the device
// connection is up are held back as CMsg records and sent in order of arrival
// once it is. The session ends on a stop request, either peer's close, a
// failed connect or send, or 10 s without a network event; its thread then
// sets m_EventoParado as its very last act on the object, and only after that
// may the owner delete it.
//
// In the traces SESSION/Sesion is the master side and CLIENT/Cliente the
// device side: toward its device a session is a TCP client.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/event.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "relay/timings.h"

class CModTCP_Server;

// One held-back request: an owned copy of the bytes received.
class CMsg {
public:
    CMsg(int len, const unsigned char* data);
    int m_Len = 0;
    std::unique_ptr<unsigned char[]> m_pData;  // null when m_Len is 0
};

class CModTCP_Session {
public:
    explicit CModTCP_Session(int idleTimeoutMs = kSessionIdleTimeoutMs);
    ~CModTCP_Session();
    CModTCP_Session(const CModTCP_Session&) = delete;
    CModTCP_Session& operator=(const CModTCP_Session&) = delete;

    void Start();
    void Stop() { m_EventoParar.Set(); }

    // Filled by the listener before Start (under the session table lock).
    std::unique_ptr<platform::Thread> m_pThread;
    std::string m_ClientIPAddress;
    int m_ClientPort = 0;
    CModTCP_Server* m_pServer = nullptr;
    int m_Linea = 0;
    std::atomic<int> m_ModoDesarrollo{0};
    platform::SocketHandle m_SessionSocket;
    platform::SocketHandle m_ClientSocket;
    bool m_Conectado = false;
    std::vector<std::unique_ptr<CMsg>> m_Msgs;
    platform::Event m_EventoParar;
    platform::Event m_EventoParado;

    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    static unsigned SessionThread(CModTCP_Session* session);
    void RunLoop(platform::SocketEvents& masterEvents, platform::SocketEvents& deviceEvents);
    bool OnMasterEvents(platform::SocketEvents& masterEvents, platform::NetworkEvents& report,
                        unsigned char* buffer);
    bool OnDeviceEvents(platform::SocketEvents& deviceEvents, platform::NetworkEvents& report,
                        unsigned char* buffer);
    void HoldBack(int len, const unsigned char* data);
    void SendHeldBack();
    bool OpenClient(platform::SocketEvents& deviceEvents);
    bool ConnectClient(platform::SocketEvents& deviceEvents);
    void CloseSockets();
    bool SendSession(int len, const unsigned char* data);
    bool SendClient(int len, unsigned char* data);

    int m_IdleTimeoutMs;
    // The device socket's selection while the thread runs, so that closing
    // the socket also makes the selection forget its number.
    platform::SocketEvents* m_pDeviceEvents = nullptr;
};
