/*
 * Wraps a POSIX serial port behind the descriptor-and-status calls of the SBS-1 USB driver. A
 * caller opens the line, sets its format and then its speed, and then reads with a short wait. A
 * read that returns nothing is checked with a zero-timeout poll, so a hung-up line fails instead
 * of looking silent. The queue, purge and device-count calls return fixed answers, and the device
 * listing has no source of devices.
 */
#include "pipeline/sbs1_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "foundation/util.h"
#include "pipeline/beast_driver.h"

namespace {

// A zero timeout makes poll report only the current state. The line counts as hung up only when
// poll marks this one descriptor with a hangup, error or invalid flag.
bool hung_up(int handle) {
    struct pollfd p = {handle, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

int serial_open(const char* path, int* handle) {
    // O_NOCTTY keeps the port from becoming the controlling terminal of the process.
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // Exclusive use, then blocking reads: the wait comes from VTIME.
    if (ioctl(fd, TIOCEXCL) != 0 || fcntl(fd, F_SETFL, 0) != 0 || tcflush(fd, TCIOFLUSH) != 0) {
        ::close(fd);
        return -1;
    }
    *handle = fd;
    return 0;
}

void serial_close(int handle) {
    if (handle >= 0) ::close(handle);
}

int serial_set_format(int handle) {
    struct termios t;
    if (tcgetattr(handle, &t) != 0) return -1;
    t.c_iflag = 0;
    t.c_oflag = 0;
    // CLOCAL ignores the modem lines, and HUPCL lowers them on the last close. Leaving out PARENB
    // and CSTOPB gives no parity and one stop bit.
    t.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
    t.c_lflag = 0;
    t.c_cc[VTIME] = 2;
    t.c_cc[VMIN] = 0;
    if (tcsetattr(handle, TCSANOW, &t) != 0) return -1;
    return tcflush(handle, TCIFLUSH) == 0 ? 0 : -1;
}

int serial_set_speed(int handle, long baud) {
    struct termios t;
    if (tcgetattr(handle, &t) != 0) return -1;
    const speed_t s = baud_to_speed(baud);
    cfsetispeed(&t, s);
    cfsetospeed(&t, s);
    if (tcsetattr(handle, TCSANOW, &t) != 0) return -1;
    tcflush(handle, TCIFLUSH);
    return 0;
}

int serial_read(int handle, void* buffer, int length, int* read) {
    *read = 0;
    ssize_t n = ::read(handle, buffer, static_cast<size_t>(length));
    if (n > 0) *read = static_cast<int>(n);
    // Nothing within the wait is normal; a line that hung up (a receiver
    // unplugged) also reads as nothing, at once and forever, and must fail
    // instead so the reader reopens it.
    if (n == 0 && hung_up(handle)) return -1;
    if (n >= 0) return 0;
    // EAGAIN and EINTR count as an empty read, so the caller simply reads again; any other error
    // is a failure.
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

int serial_write(int handle, const void* bytes, int length, int* written) {
    ssize_t n = ::write(handle, bytes, static_cast<size_t>(length));
    if (n <= 0) {
        std::fprintf(stderr, "Could not write to %d, errno: %d\n", handle, n < 0 ? errno : 0);
        return -1;
    }
    // A short write still succeeds, with *written giving the count. The pointer may be null.
    if (written) *written = static_cast<int>(n);
    return 0;
}

int serial_queue_length(int, int* n) {
    *n = 128;
    return 0;
}

int serial_purge(int) { return -1; }

int serial_device_count(unsigned* n) {
    *n = 1;
    return 0;
}

int serial_device_list() { return 0; }

void list_serial_devices(std::map<int, std::string>* names) {
    struct device_info {
        std::string name, serial_no;
        uint32_t device_id, loc_id;
    };
    // The layer has no enumeration, so nothing fills this.
    std::vector<device_info> devices;
    serial_device_list();
    // With no devices this is 0, so the map is only cleared, or only the zero count is printed.
    const size_t shown = devices.size() < 10 ? devices.size() : 10;
    if (names) {
        names->clear();
        for (size_t i = 0; i < shown; ++i) (*names)[static_cast<int>(i)] = devices[i].name;
        return;
    }
    std::printf("Listing of FTDI compatible devices: ");
    if (devices.empty()) {
        std::printf("\nFound\t\t%u device(s)\n", 0u);
        return;
    }
    for (size_t i = 0; i < shown; ++i) {
        const device_info& d = devices[i];
        // The device's own texts.
        std::printf("  * Name    : %s\n", util::printable_text(d.name).c_str());
        std::printf("  * SerialNo: %s\n", util::printable_text(d.serial_no).c_str());
        std::printf("  * DeviceId: %08x\n", static_cast<unsigned>(d.device_id));
        std::printf("  * LocId   : %08x\n\n\n", static_cast<unsigned>(d.loc_id));
    }
}
