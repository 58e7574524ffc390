/*
 * Thin POSIX wrapper around one serial-line descriptor, with -1 meaning closed. Open replaces any
 * earlier descriptor. SetOption builds the termios settings from zero, so the line is raw, and
 * applies them at once after discarding pending input. Write and Read turn failures of the system
 * calls into false and print the reason.
 */
#include "base_protocol/src/Port/posix/SerialPort.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "base_protocol/src/HexDump.h"

bool SerialPort::Open(const char* path) {
    printf("open %s\n", path ? path : "");
    if (!path)
        return false;
    // Closing first means a second Open does not leave the earlier descriptor open.
    Close();
    // O_NOCTTY keeps the line from becoming the controlling terminal; O_CLOEXEC keeps the
    // descriptor out of executed child programs.
    m_fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    return m_fd >= 0;
}

void SerialPort::Close() {
    if (m_fd != -1) {
        close(m_fd);
        m_fd = -1;
    }
}

int SerialPort::SetOption(Baudrate speed, unsigned int dataBits, char parity,
                          unsigned int stopBits) {
    struct termios options;
    memset(&options, 0, sizeof(options));  // raw: no canonical input, echo or flow control
    // CREAD turns the receiver on; CLOCAL ignores the modem control lines.
    options.c_cflag |= CREAD | CLOCAL;
    switch (dataBits) {
        case 7:
            options.c_cflag |= CS7;
            break;
        case 8:
            options.c_cflag |= CS8;
            break;
        default:
            return -2;
    }
    switch (parity) {
        case 'N':
        case 'n':
            options.c_cflag &= ~PARENB;
            break;
        case 'O':
        case 'o':
            options.c_cflag |= PARENB | PARODD;
            options.c_iflag |= INPCK;
            break;
        case 'E':
        case 'e':
            options.c_cflag |= PARENB;
            options.c_cflag &= ~PARODD;
            options.c_iflag |= INPCK;
            break;
        // The stop-bit switch below sets or clears CSTOPB anyway, so 'S' ends up configured the
        // same as 'N'.
        case 'S':
        case 's':
            options.c_cflag &= ~(PARENB | CSTOPB);
            break;
        default:
            return -3;
    }
    // The same speed is set for both directions.
    cfsetispeed(&options, speed);
    cfsetospeed(&options, speed);
    switch (stopBits) {
        case 1:
            options.c_cflag &= ~CSTOPB;
            break;
        case 2:
            options.c_cflag |= CSTOPB;
            break;
        default:
            return -4;
    }
    options.c_cc[VMIN] = 1;   // a read returns once one byte has arrived
    options.c_cc[VTIME] = 1;  // and waits at most 0.1 s between bytes
    // Input that arrived under the old settings is discarded before the new ones take effect.
    tcflush(m_fd, TCIFLUSH);
    if (tcsetattr(m_fd, TCSANOW, &options) != 0)
        return -5;
    return 0;
}

bool SerialPort::Write(const void* data, size_t size) {
    if (m_fd == -1)
        return false;
    // Only a negative return counts as failure; the bytes are dumped after a successful write.
    if (write(m_fd, data, size) < 0) {
        perror("serial port write failed");
        return false;
    }
    TevDevProtocol::DumpBytes("SerialPort::Write", static_cast<const unsigned char*>(data), size,
                              "%02X ", 16);
    return true;
}

bool SerialPort::Read(void* buffer, size_t size, size_t* read) {
    ssize_t n = ::read(m_fd, buffer, size);
    if (n < 0) {
        perror("serial port read failed");
        return false;
    }
    // A return of 0 (end of file) is passed back as success with a count of 0; PortCOM treats that
    // as a failure.
    if (read)
        *read = static_cast<size_t>(n);
    return true;
}
