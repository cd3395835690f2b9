// Opening a serial port for a bus; see serial_port.h.
#include "relay/link/serial_port.h"

#include <fcntl.h>
#include <linux/major.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

namespace {

speed_t SpeedConstant(int baud) {
    switch (baud) {
        case 300:
            return B300;
        case 600:
            return B600;
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            return B0;
    }
}

std::string FormatText(const SerialFormat& format) {
    return std::to_string(format.dataBits) + format.parity + std::to_string(format.stopBits);
}

// The slave side of a pseudo-terminal (Unix 98 or the old BSD kind).
bool IsPseudoTerminal(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) return false;
    const unsigned int kind = major(info.st_rdev);
    return (kind >= UNIX98_PTY_SLAVE_MAJOR &&
            kind < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) ||
           kind == PTY_SLAVE_MAJOR;
}

SerialOpenResult Failure(SerialOpenFault fault, const char* what, int error) {
    SerialOpenResult result;
    result.fault = fault;
    result.what = what;
    result.error = error;
    return result;
}

SerialOpenResult Refused(SerialOpenFault fault, std::string asked) {
    SerialOpenResult result = Failure(fault, "tcsetattr", 0);
    result.asked = std::move(asked);
    return result;
}

}  // namespace

SerialLinkSettings SerialLinkSettingsOf(const DestinoConfig& config) {
    return SerialLinkSettingsOf(config, config.m_NumDestino);
}

SerialLinkSettings SerialLinkSettingsOf(const SerialConfig& config, int number) {
    SerialLinkSettings settings;
    settings.path = config.m_PuertoSerie;
    settings.baud = config.m_Velocidad;
    ParseSerialFormat(config.m_Formato, settings.format);
    settings.rs485 = config.m_RS485 != 0;
    settings.destino = number;
    return settings;
}

std::string SerialErrorText(const char* what, int error) {
    return std::string(what) + " error " + std::to_string(error) + " (" + std::strerror(error) +
           ")";
}

std::string SerialOpenResult::Text() const {
    switch (fault) {
        case SerialOpenFault::none:
            return {};
        case SerialOpenFault::locked:
            return SerialErrorText(what, error) + ": otro programa tiene el puerto";
        case SerialOpenFault::speed:
            return std::string(what) + ": el puerto no toma " + asked + " baudios";
        case SerialOpenFault::format:
            return std::string(what) + ": el puerto no toma el formato " + asked;
        default:
            return SerialErrorText(what, error);
    }
}

SerialOpenResult OpenSerialPort(const SerialLinkSettings& settings, platform::Descriptor& port) {
    const int fd = ::open(settings.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM)
            return Failure(SerialOpenFault::permission, "open", error);
        if (error == EBUSY) return Failure(SerialOpenFault::busy, "open", error);
        return Failure(SerialOpenFault::other, "open", error);
    }
    port.Reset(fd);

    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        const int error = errno;
        return Failure(error == ENOTTY ? SerialOpenFault::notTerminal : SerialOpenFault::other,
                       "tcgetattr", error);
    }
    // Taken before anything is changed: a port another program holds keeps
    // its settings and its bytes.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        return Failure(error == EWOULDBLOCK ? SerialOpenFault::locked : SerialOpenFault::other,
                       "flock", error);
    }
    if (::ioctl(fd, TIOCEXCL) != 0) return Failure(SerialOpenFault::other, "TIOCEXCL", errno);

    // Raw 8-bit bytes at the target's speed and format, no modem control
    // lines (CLOCAL), reads that never wait (the loop waits).
    cfmakeraw(&tio);
    const speed_t speed = SpeedConstant(settings.baud);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CS8;
    // A pseudo-terminal has no wire and drops parity itself; asked for it, a
    // reopen that changes nothing else fails (glibc's tcsetattr says EINVAL
    // when no setting was taken), so it is not asked for there.
    const bool wire = !IsPseudoTerminal(fd);
    if (wire && settings.format.parity != 'N') tio.c_cflag |= PARENB;
    if (wire && settings.format.parity == 'O') tio.c_cflag |= PARODD;
    if (settings.format.stopBits == 2) tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // One byte at least: a read with nothing to take then says EAGAIN rather
    // than 0, which is kept for a hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // tcsetattr succeeds when any of the settings was taken, and says
    // EINVAL when none was: what the driver made of the speed and the
    // format is read back, and names the fault when it is one of them.
    const int setError = tcsetattr(fd, TCSANOW, &tio) == 0 ? 0 : errno;
    if (setError != 0 && setError != EINVAL)
        return Failure(SerialOpenFault::other, "tcsetattr", setError);
    termios taken{};
    if (tcgetattr(fd, &taken) != 0) return Failure(SerialOpenFault::other, "tcgetattr", errno);
    if (cfgetospeed(&taken) != speed)
        return Refused(SerialOpenFault::speed, std::to_string(settings.baud));
    const tcflag_t format = CSIZE | CSTOPB | PARENB | PARODD;
    if ((taken.c_cflag & format) != (tio.c_cflag & format))
        return Refused(SerialOpenFault::format, FormatText(settings.format));
    if (setError != 0) return Failure(SerialOpenFault::other, "tcsetattr", setError);

    if (settings.rs485) {
        // The driver switches the transceiver: RTS up while sending.
        serial_rs485 rs{};
        rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
        if (::ioctl(fd, TIOCSRS485, &rs) != 0)
            return Failure(SerialOpenFault::rs485, "TIOCSRS485", errno);
    }
    tcflush(fd, TCIOFLUSH);
    return {};
}
