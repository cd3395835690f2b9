// sd_notify calls for the headless run; see service_notify.h.
#include "app/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace {

// Between the lines of the status text in the one-line STATUS= value.
constexpr char kStatusLineSeparator[] = " | ";

std::string OneLine(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::size_t begin = text.find_first_not_of(' ', pos);
        if (begin < end) {
            if (!out.empty()) out += kStatusLineSeparator;
            out.append(text, begin, end - begin);
        }
        pos = end + 1;
    }
    return out;
}

}  // namespace

ServiceNotifier::ServiceNotifier() {
    std::uint64_t usec = 0;
    m_Watchdog = sd_watchdog_enabled(0, &usec) > 0;
}

void ServiceNotifier::Ready() {
    sd_notify(0, "READY=1");
}

void ServiceNotifier::Status(const std::string& text) {
    sd_notify(0, ("STATUS=" + OneLine(text)).c_str());
}

void ServiceNotifier::Watchdog() {
    if (m_Watchdog) sd_notify(0, "WATCHDOG=1");
}

void ServiceNotifier::Stopping() {
    sd_notify(0, "STOPPING=1");
}
