// The device link of each kind; see link_factory.h.
#include "relay/link/link_factory.h"

#include <algorithm>
#include <utility>

#include "relay/line/target_config.h"
#include "relay/link/rtu_link.h"
#include "relay/link/udp_link.h"

namespace {

// The silence that ends an RTU reply of unknown length over a TCP
// connection to a converter: network jitter, not the bus's 3.5 characters.
constexpr long kRtuTcpSilenceUs = 20000;

}  // namespace

std::unique_ptr<DeviceLink> MakeLink(const LineSettings& device, DeviceLinkSettings options,
                                     platform::EventLoop& loop,
                                     platform::EventLoop::Handler& handler, int tag,
                                     LineContext* line, LinkTracer& tracer) {
    options.address = device.m_ClientIPAddress;
    options.port = device.m_ClientPort;
    options.tls = &device.m_TLSEquipo;
    options.linea = device.m_NumLinea;
    // A line's own device has no section: it is Modbus/TCP.
    const DestinoConfig* target = device.m_pDestino;
    if (target == nullptr || target->m_Tipo == kTipoTcp)
        return MakeDeviceLink(loop, handler, tag, line, tracer, std::move(options));
    if (target->m_Tipo == kTipoUdp)
        return MakeUdpDeviceLink(loop, handler, tag, line, tracer, std::move(options));
    const SerialLinkSettings serial = SerialLinkSettingsOf(*target);
    const long silenceUs = RtuSilenceUs(serial.baud, serial.format);
    if (target->Serial()) {
        BusFraming framing;
        framing.ascii = target->Ascii();
        framing.interCharacterUs = target->m_TiempoEntreCaracteres * 1000L;
        return MakeRtuDeviceLink(MakeSerialDeviceLink(loop, handler, tag, line, tracer, serial),
                                 line, tracer, silenceUs, framing);
    }
    if (target->m_Tipo == kTipoRtuTcp)
        // A converter's bytes cross a network, so the silence that ends a
        // reply of unknown length is never taken shorter than its jitter.
        return MakeRtuDeviceLink(
            MakeDeviceLink(loop, handler, tag, line, tracer, std::move(options)), line, tracer,
            std::max(silenceUs, kRtuTcpSilenceUs));
    return nullptr;
}
