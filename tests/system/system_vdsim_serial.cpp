// vdsim on the serial line: a pty behind the sandbox's /dev/ttyUSB0, frames as a byte stream,
// the service's address 0x0050 as the destination of every answer, and frames up to 255 bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "sim_product.h"

namespace {

using simsys::SimSystemTest;

std::string Bytes(std::initializer_list<unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Reads the line until `wanted` has arrived somewhere in the stream.
bool ReadUntil(int fd, const std::string& wanted, std::string* stream) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(simsys::kDeadlineMs);
    while (stream->find(wanted) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        struct pollfd readable = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char bytes[512];
        const ssize_t n = read(fd, bytes, sizeof(bytes));
        if (n <= 0)
            return false;
        stream->append(bytes, static_cast<size_t>(n));
    }
    return true;
}

TEST_F(SimSystemTest, VdsimSerialCutsTheStreamAndAnswersTheServiceAddress) {
    ASSERT_TRUE(product.StartModules({"--serial", "--no-alloc"}));
    const int line = open((product.Root() + "/dev/ttyUSB0").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(line, 0);
    struct termios raw;
    ASSERT_EQ(0, tcgetattr(line, &raw));
    cfmakeraw(&raw);
    ASSERT_EQ(0, tcsetattr(line, TCSANOW, &raw));

    // Three bytes of noise, then a device query from the service's serial address, in two
    // writes.
    const std::string query = Bytes({0x09, 0x55, 0xAA, 0x88, 0x01, 0xA1, 0x02, 0x00, 0x50, 0x7A});
    const std::string noise = Bytes({0xFF, 0x00, 0x13});
    ASSERT_EQ(8, write(line, (noise + query.substr(0, 5)).data(), 8));
    ASSERT_EQ(5, write(line, query.data() + 5, 5));
    EXPECT_GE(
        product.WaitLine(
            R"(RX 09 55 AA 88 01 A1 02 00 50 7A \| sys QueryDevice\(0xA1\) dst all src 0x0050)"),
        0);
    EXPECT_GE(product.WaitLine("3 byte\\(s\\) of garbage"), 0);
    std::string stream;
    const std::string master = Bytes({0x2E, 0x55, 0xAA, 0x8C, 0x23, 0xA1}) + "SIM-1048-MASTER" +
                               std::string(1, '\0') + "V1.0.3" + std::string(1, '\0') +
                               "2026-01-15" +
                               Bytes({0x00, 0x02, 0x00, 0x50, 0x02, 0x00, 0x60, 0x1F});
    EXPECT_TRUE(ReadUntil(line, master, &stream));

    // The EQ report (107 bytes) fits one serial frame: no fragments.
    const std::string get_eq =
        Bytes({0x0C, 0x55, 0xAA, 0x0C, 0x01, 0xA4, 0x02, 0x00, 0x61, 0x02, 0x00, 0x50, 0x98});
    ASSERT_EQ(static_cast<ssize_t>(get_eq.size()), write(line, get_eq.data(), get_eq.size()));
    EXPECT_GE(
        product.WaitLine(
            R"(TX 77 55 AA 0C 6C A4 FF .* \| report EQ\(164\) dst 0x0050 src 0x0061 data\[107\])"),
        0);
    close(line);
}

}  // namespace
