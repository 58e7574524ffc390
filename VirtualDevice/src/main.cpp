// Process entry of the virtual device service.
//
// During static initialization the application log is created and then the application machine
// is built: its constructor starts the link on the USB HID module, opens it and sends the device
// query before main runs. main brings up the side services, opens the command service and then
// only sleeps; all traffic is carried by the services' worker threads.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "UtilityTool/Log4Date/log.h"
#include "UtilityTool/Platform.h"
#include "VirtualDevice/src/CallService.h"
#include "VirtualDevice/src/CommandService.h"
#include "VirtualDevice/src/MachineDynamic.h"
#include "VirtualDevice/src/UsbService.h"

namespace {

const char* const scg_path_log = "/userdata/vorn/logs/virtual_device/";

// Runs before the machine below is built (same unit, defined first), while the process has one
// thread. The machine's receive thread prints and logs as soon as modules answer, so output must
// already be line-buffered and the application log pointer set: setting it later in main would
// race with that thread. A client that goes away while a reply is being sent must not end the
// process.
struct ProcessSetup {
    ProcessSetup() {
        setvbuf(stdout, nullptr, _IOLBF, 0);
        signal(SIGPIPE, SIG_IGN);
        gp_logger = UtilityTool::Log::Create(
            UtilityTool::Platform::ResolvePath(scg_path_log).c_str(), UtilityTool::Log::DEBUG);
    }
} sg_process_setup;

MachineDynamic sg_machine;

// Start-up waits.
constexpr auto scg_wait_side_services = std::chrono::seconds(1);
constexpr auto scg_wait_main_loop = std::chrono::seconds(30);

}  // namespace

int main(int, char**) {
    if (gp_logger == nullptr)
        return -1;  // the application log could not be created
    VD_LOG(gp_logger, UtilityTool::Log::INFO,
           "====================== Start virtual device ======================");

    // Side services. The USB gadget first: without it (no gadget on this board, or the host side
    // refused the descriptors) the service runs on.
    UsbService usb;
    if (usb.Open() != 0)
        VD_LOG(gp_logger, UtilityTool::Log::INFO,
               "====================== USB Functionfs open failed ======================");

    // The call service: local processes' datagrams. Without it the service does not run.
    if (!CallService::Get().Run()) {
        VD_LOG(gp_logger, UtilityTool::Log::INFO, "CallService run failed");
        usb.Close();
        sg_machine.Close();  // stop the link's threads before the process objects go away
        return -1;
    }

    // The stored configuration reaches the modules found by the start-up
    // discovery once they had a second to answer.
    std::this_thread::sleep_for(scg_wait_side_services);
    if (sg_machine.IsOpened())
        sg_machine.UploadConfig();

    if (CommandService::GetInstance()->Open() < 0) {
        VD_LOG(gp_logger, UtilityTool::Log::INFO, "CommandService open failed");
        CallService::Get().Close();
        usb.Close();
        sg_machine.Close();  // stop the link's threads before the process objects go away
        return -1;
    }
    for (;;)
        std::this_thread::sleep_for(scg_wait_main_loop);
}
