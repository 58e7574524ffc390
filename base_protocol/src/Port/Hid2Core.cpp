/*
 * Drives a USB HID device through its Linux hidraw node. FindNode scans the sysfs HID directory
 * for an entry named bus:vendor:product.instance with matching identifiers and maps its hidraw
 * child to a device path. HID_FindDevices stores that path, and HID_Open needs it. Reads wait on
 * the Poller, which HID_Wake interrupts, and then take one report through HID_ReadNow; writes put
 * report identifier 0 in front.
 */
#include "base_protocol/src/Port/Hid2Core.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "UtilityTool/Platform.h"

using UtilityTool::Platform::ResolvePath;

// Leaves no descriptor and an empty path, so HID_IsOpen is false and HID_Open refuses until a
// device has been found.
Hid2Core::Hid2Core() {
    HID_Init();
}

Hid2Core::~Hid2Core() = default;

void Hid2Core::HID_Init() {
    m_fd = -1;
    m_path[0] = '\0';
}

std::string Hid2Core::FindNode(unsigned short vendor, unsigned short product, bool listEntries) {
    const std::string root = ResolvePath(scm_path_sysfs);
    DIR* devices = opendir(root.c_str());
    if (!devices) {
        perror("opendir hid file system failed: ");
        return std::string();
    }
    std::string path;
    while (struct dirent* entry = readdir(devices)) {
        if (listEntries)
            printf("dev %s\n", entry->d_name);
        unsigned short bus, id_vendor, id_product, instance;
        // The fields are hex: "0003:1234:5678.0001" yields vendor 0x1234 and product 0x5678.
        // Entries such as "." do not parse and are skipped. The search ends at the first match
        // that readdir returns.
        if (sscanf(entry->d_name, "%04hx:%04hx:%04hx.%04hx", &bus, &id_vendor, &id_product,
                   &instance) != 4 ||
            id_vendor != vendor || id_product != product)
            continue;
        const std::string dir = root + entry->d_name + "/hidraw";
        DIR* hidraw = opendir(dir.c_str());
        if (!hidraw) {
            perror("opendir hidraw failed: ");
            continue;
        }
        std::string name;
        while (struct dirent* node = readdir(hidraw)) {
            short number;
            // The first entry named hidraw followed by a number is taken.
            if (sscanf(node->d_name, "hidraw%hd", &number) == 1) {
                name = node->d_name;
                break;
            }
        }
        closedir(hidraw);
        // Without a hidraw entry the path is the bare directory and opening it fails.
        path = ResolvePath(std::string(scm_path_dev) + name);
        break;
    }
    closedir(devices);
    return path;
}

bool Hid2Core::HID_FindDevices(unsigned short vendor, unsigned short product) {
    const std::string path = FindNode(vendor, product);
    if (path.empty())
        return false;
    // The path is cut at the buffer's 4096 bytes.
    snprintf(m_path, sizeof(m_path), "%s", path.c_str());
    return true;
}

// The index is not used; the path comes from HID_FindDevices.
bool Hid2Core::HID_Open(int) {
    printf("HID_Open : %s\n", m_path);
    if (m_path[0] == '\0')
        return false;
    int fd = UtilityTool::Platform::OpenNode(m_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        perror(m_path);
        return false;
    }
    m_fd = fd;
    m_socket = UtilityTool::Platform::IsSocket(fd);
    // Reads never block (a wait is the poller's); a hidraw write does not look at this flag.
    if (!m_socket) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags != -1)
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    puts("HID_Open ok");
    return true;
}

void Hid2Core::HID_Close() {
    if (m_fd != -1) {
        close(m_fd);
        m_fd = -1;
    }
}

int Hid2Core::HID_Read(void* buffer, size_t size, size_t* read) {
    if (!buffer || !read || m_fd == -1)
        return -1;
    // The descriptor changes when the device is reopened: watch the current one.
    m_poller.UnwatchAll();
    m_poller.Watch(m_fd, POLLIN);
    const int ready = m_poller.Wait(UtilityTool::Poller::scm_forever);
    if (ready < 0) {
        perror("select failed");
        return -1;
    }
    // A wait that ends with nothing ready gives result 1, the same as readiness without a report.
    if (ready == 0)
        return 1;
    const int result = HID_ReadNow(buffer, size, read);
    return result == 2 ? 1 : result;  // readiness without a report: look again
}

int Hid2Core::HID_ReadNow(void* buffer, size_t size, size_t* read) {
    if (!buffer || !read || m_fd == -1)
        return -1;
    // Clearing first leaves zeros after a short report in the buffer.
    memset(buffer, 0, size);
    ssize_t n = UtilityTool::Platform::ReadNodeNow(m_fd, buffer, size, m_socket);
    // EINTR is treated like an empty nonblocking read: result 2, with no report.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return 2;
    if (n < 0) {
        perror("read failed");
        return -1;
    }
    *read = static_cast<size_t>(n);
    return 0;
}

bool Hid2Core::HID_Write(const void* data, size_t size, size_t* written) {
    // Null data is allowed only with size 0, which sends the identifier byte alone. More than 135
    // data bytes are refused.
    if (m_fd == -1 || (!data && size > 0) || size > scm_max_report)
        return false;
    unsigned char report[scm_max_report + 1];
    report[0] = 0;  // report identifier
    if (size)
        memcpy(report + 1, data, size);
    ssize_t result = UtilityTool::Platform::WriteNode(m_fd, report, size + 1, m_socket);
    if (result < 1) {
        // errno is saved because syslog, strerror and printf may change it before perror reports
        // it.
        const int error = errno;
        syslog(LOG_ERR, "HID_Write err: %s", strerror(error));
        printf("result = %zd, sz = %zu\n", result, size);
        errno = error;
        perror("write failed");
        return false;
    }
    if (written)
        *written = static_cast<size_t>(result - 1);
    return true;
}

void Hid2Core::HID_Wake() {
    m_poller.Wake();
}
