#pragma once

// A USB HID device reached through its Linux hidraw node.

#include <stddef.h>

#include <string>

#include "UtilityTool/Poller.h"

class Hid2Core {
public:
    // Directory searched for the device, and where its hidraw node lives.
    static constexpr const char* scm_path_sysfs = "/sys/bus/hid/devices/";
    static constexpr const char* scm_path_dev = "/dev/";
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
    // The hidraw node of the first HID device with these identifiers (below VD_ROOT when set);
    // empty when there is none. `listEntries` prints every sysfs entry looked at.
    static std::string FindNode(unsigned short vendor, unsigned short product,
                                bool listEntries = false);
    bool HID_Open(int index);
    void HID_Close();
    // Waits for a report without a time limit. 0: a report was read (count in *read); 1: woken
    // (HID_Wake) or interrupted; -1: failure.
    int HID_Read(void* buffer, size_t size, size_t* read);
    // Takes a report that is already there, without waiting. Results as HID_Read, and 2 when
    // none is there yet. A reader that finds reports waiting (a burst) reads them one after the
    // other without a wait in between.
    int HID_ReadNow(void* buffer, size_t size, size_t* read);
    bool HID_Write(const void* data, size_t size, size_t* written);
    int HID_GetName(int, char*, int) { return 0; }
    int HID_GetInputReport(void*, size_t) { return 0; }
    // Makes a pending or the next HID_Read return at once (result 1).
    void HID_Wake();
    const char* GetPath() const { return m_path; }

    char m_path[4096];
    int m_fd;
    bool m_socket = false;  // the node is a socket (a stand-in for the device): writes send

private:
    UtilityTool::Poller m_poller;  // the read's wait; HID_Wake ends it
};
