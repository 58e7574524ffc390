/*
 * Builds the shared fuzz environment: a temporary product root with the directories the product
 * writes into, exported as VD_ROOT and removed at exit; standard output sent to /dev/null unless
 * VD_FUZZ_VERBOSE is non-empty; and one machine for the whole process, created only after the root
 * exists. ResetAdapters rebuilds the machine's device list as the three BP1048 adapters at fixed
 * addresses whenever an input has changed it.
 */
#include "FuzzSupport.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "VirtualDevice/src/DeviceBP1048.h"
#include "base_protocol/src/HexDump.h"

namespace FuzzSupport {

namespace {

// Empty until Sandbox succeeds; Sandbox's early return and RemoveSandbox both read emptiness as
// "no root yet".
std::string sg_root;

void RemoveSandbox() {
    if (sg_root.empty())
        return;
    // The single quotes keep the path one shell argument; a failing removal only prints a message.
    const std::string command = "rm -rf '" + sg_root + "'";
    if (system(command.c_str()) != 0) {
        fprintf(stderr, "could not remove %s\n", sg_root.c_str());
    }
}

}  // namespace

const std::string& Sandbox() {
    if (!sg_root.empty())
        return sg_root;
    // mkdtemp rewrites the six X characters in place, so the array must be writable, and sg_root
    // takes the final name.
    char pattern[] = "/tmp/vdfuzz_XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    sg_root = pattern;
    // Parents come before their children because mkdir creates one level at a time; its failures
    // are ignored.
    for (const char* dir :
         {"/userdata", "/userdata/vorn", "/userdata/vorn/logs",
          "/userdata/vorn/logs/virtual_device", "/userdata/vorn/logs/base_protocol",
          "/userdata/vorn/apps", "/userdata/vorn/apps/virtual_device", "/sys", "/sys/bus",
          "/sys/bus/hid", "/sys/bus/hid/devices", "/dev"}) {
        mkdir((sg_root + dir).c_str(), 0755);
    }
    setenv("VD_ROOT", sg_root.c_str(), 1);
    // Registered only once, since every later call returns at the first check.
    atexit(RemoveSandbox);
    return sg_root;
}

void QuietStdout() {
    const char* verbose = getenv("VD_FUZZ_VERBOSE");
    if (verbose != nullptr && verbose[0] != '\0')
        return;
    TevDevProtocol::EnableDumps(false);
    // Flushed first so text already buffered reaches the old standard output, not /dev/null.
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

FuzzMachine* Machine() {
    // Never destroyed: the machine lives as long as the process, as the service's does.
    static FuzzMachine* machine = [] {
        Sandbox();
        return new FuzzMachine();
    }();
    return machine;
}

void ResetAdapters() {
    FuzzMachine* machine = Machine();
    const MachineDynamic::DeviceSnapshot devices = machine->GetDevices();
    const unsigned short expected[] = {::DeviceBP1048::scm_address_master,
                                       ::DeviceBP1048::scm_address_slave, scm_address_nameless};
    // When the list already holds exactly master, slave and nameless in that order, nothing is
    // rebuilt.
    bool same = devices->size() == 3;
    for (size_t i = 0; same && i < 3; ++i)
        same = (*devices)[i]->GetAddress() == expected[i];
    if (same)
        return;
    machine->QueryDevices();  // drops the list; the query itself fails on the closed link
    machine->NotifyNewDevice(TevDevice::Device::BP1048Master, nullptr, expected[0]);
    machine->NotifyNewDevice(TevDevice::Device::BP1048Slave, nullptr, expected[1]);
    machine->NotifyNewDevice(TevDevice::Device::BP1048Slave, nullptr, expected[2]);
}

}  // namespace FuzzSupport
