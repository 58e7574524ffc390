/*
 * USB HID transport: every frame goes to the device as one 64-byte report, and incoming reports of
 * that size are handed on one by one. The device ID packs the vendor into the high 16 bits and the
 * product into the low 16. OpenDevice and CloseDevice change the device handle only under
 * m_lock_device, which every write also holds. The read thread takes waiting reports at once and
 * runs the read-idle action only before a blocking read. When a read fails, it closes the device,
 * waits one second and reopens it.
 */
#include "base_protocol/src/Port/PortHID.h"

#include <string.h>

#include "base_protocol/src/TickCount.h"
#include "UtilityTool/Log4Date/log.h"

using TevDevProtocol::gp_logger;
using UtilityTool::Log;

unsigned int PortHID::MakeDeviceID(unsigned short vendor, unsigned short product) {
    // Example: vendor 0x1234 and product 0x5678 give 0x12345678; SeparateDeviceID splits it back
    // the same way.
    return (static_cast<unsigned int>(vendor) << 16) | product;
}

void PortHID::SeparateDeviceID(unsigned int id, unsigned short& vendor, unsigned short& product) {
    vendor = static_cast<unsigned short>(id >> 16);
    product = static_cast<unsigned short>(id & 0xFFFF);
}

PortHID::PortHID() : Port(scm_interval, scm_size_report) {}

PortHID::~PortHID() {
    Stop();
    CloseDevice();
}

bool PortHID::OpenDevice() {
    unsigned short vendor, product;
    SeparateDeviceID(m_device_id, vendor, product);
    std::lock_guard<std::mutex> lock(m_lock_device);
    // Any handle from an earlier open is closed first, so the read thread's reopen after a failure
    // goes through the same search as the first open.
    m_hid.HID_Close();
    m_hid.HID_Init();
    if (!m_hid.HID_FindDevices(vendor, product)) {
        VD_LOG(gp_logger, Log::ERROR, "HID device not found!");
        return false;
    }
    if (!m_hid.HID_Open(0)) {
        VD_LOG(gp_logger, Log::ERROR, "HID device open faild!");
        return false;
    }
    VD_LOG(gp_logger, Log::DEBUG, "HID device open ok!");
    return true;
}

void PortHID::CloseDevice() {
    std::lock_guard<std::mutex> lock(m_lock_device);
    m_hid.HID_Close();
}

bool PortHID::Initialize(unsigned int deviceId) {
    m_device_id = deviceId;
    if (OpenDevice())
        return true;
    // An empty device path is reported as device not found; any other path is reported as an open
    // failure.
    HandleError(m_hid.GetPath()[0] == '\0' ? TevDevProtocol::ErrorDeviceNotFound
                                           : TevDevProtocol::ErrorDeviceOpen);
    return false;
}

void PortHID::UnInitialize() {
    // A running read thread closes the device itself as it leaves; closing it here could pull
    // the descriptor out from under its select.
    if (HasReadThread() && !IsReadThread()) {
        // This only ends the read thread's wait. The thread sees that it is stopping and closes
        // the device itself after its loop.
        m_hid.HID_Wake();
        return;
    }
    CloseDevice();
}

bool PortHID::WritePort(const Buffer* frame) {
    if (!frame || !frame->mp_buffer || frame->m_length > scm_size_report)
        return false;
    // The report starts zeroed, so a shorter frame is padded to the full report: a 20-byte frame
    // goes out with 44 zero bytes after it.
    unsigned char report[scm_size_report] = {};
    memcpy(report, frame->mp_buffer, frame->m_length);
    size_t written = 0;
    bool ok;
    {
        std::lock_guard<std::mutex> lock(m_lock_device);
        ok = m_hid.HID_Write(report, scm_size_report, &written);
    }
    // A short write counts as a failure, just like a failed call. The error is counted and
    // reported, and false lets the write loop try again.
    if (!ok || written < scm_size_report) {
        VD_LOG(gp_logger, Log::ERROR, "HID write data failed!");
        ++m_error_count;
        HandleError(TevDevProtocol::ErrorPortWrite);
        return false;
    }
    return true;
}

void PortHID::ThreadRead() {
    unsigned char report[TevDevProtocol::scg_size_record_buffer];
    while (m_running_read) {
        size_t read = 0;
        // Reports already there are taken without a wait; only before waiting does the link
        // hear that the burst is over.
        int result = m_hid.HID_ReadNow(report, sizeof(report), &read);
        // When no report is waiting, the link hears that the burst is over before the blocking
        // read starts.
        if (result == 2) {
            ReadIdle();
            result = m_hid.HID_Read(report, sizeof(report), &read);
        }
        // A failure seen while stopping is not treated as a lost device; the loop condition ends
        // the thread.
        if (result == -1 && m_running_read) {
            // A lost device is a state to recover from: search and reopen it once a second.
            const uint64_t failed = GetTickCount64();
            VD_LOG(gp_logger, Log::ERROR, "HID read failed!");
            ++m_error_count;
            CloseDevice();
            // The one-second deadline counts from the failure itself. A stop during the pause
            // breaks out of the loop, and the device is closed again below.
            if (!SleepReadUntil(failed + scm_reopen_delay))
                break;
            OpenDevice();
            // The error is reported after the reopen attempt, whether or not the device came back.
            HandleError(TevDevProtocol::ErrorPortRead);
        } else if (result == 0 && read == scm_size_report && m_fun_handle_read) {
            m_fun_handle_read(report, read);
        }
    }
    CloseDevice();
}
