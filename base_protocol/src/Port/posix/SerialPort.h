#pragma once

#include <stddef.h>
#include <termios.h>

// A serial line in raw mode.
class SerialPort {
public:
    typedef speed_t Baudrate;

    SerialPort() = default;
    ~SerialPort() { Close(); }
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    bool Open(const char* path);
    void Close();
    // 0, or -2 bad data bits, -3 bad parity, -4 bad stop bits, -5 attributes not applied.
    int SetOption(Baudrate speed, unsigned int dataBits, char parity, unsigned int stopBits);
    bool Write(const void* data, size_t size);
    bool Read(void* buffer, size_t size, size_t* read);
    int GetFd() const { return m_fd; }

    int m_fd = -1;
};
