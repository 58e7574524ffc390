#pragma once

// A USB HID device reached through its Linux hidraw node.

#include <stddef.h>

class Hid2Core {
public:
    // Directory searched for the device, and where its hidraw node lives.
    static constexpr const char* scm_path_sysfs = "/sys/bus/hid/devices/";
    static constexpr const char* scm_path_dev = "/dev/";
    // A read waits at most this long for a report, so its thread notices a stop.
    static constexpr int scm_read_timeout_ms = 500;
    // Largest report written: report identifier 0 and up to 135 data bytes.
    static constexpr size_t scm_max_report = 135;

    Hid2Core();
    ~Hid2Core();
    Hid2Core(const Hid2Core&) = delete;
    Hid2Core& operator=(const Hid2Core&) = delete;

    void HID_Init();
    void HID_UnInit() {}
    bool HID_IsOpen() const { return m_fd != -1; }
    bool HID_FindDevices(unsigned short vendor, unsigned short product);
    bool HID_Open(int index);
    void HID_Close();
    // 0: a report was read (count in *read); 1: nothing within 500 ms or woken; -1: failure.
    int HID_Read(void* buffer, size_t size, size_t* read);
    bool HID_Write(const void* data, size_t size, size_t* written);
    int HID_GetName(int, char*, int) { return 0; }
    int HID_GetInputReport(void*, size_t) { return 0; }
    // Makes a pending or the next HID_Read return at once (result 1).
    void HID_Wake();
    const char* GetPath() const { return m_path; }

    char m_path[4096];
    int m_fd;

private:
    int m_fd_wake;  // eventfd that ends a read's wait
};
