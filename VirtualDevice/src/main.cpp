// Process entry of the virtual device service.
//
// During static initialization the application log is created and then the application machine
// is built: its constructor starts the link on the USB HID module, opens it and sends the device
// query before main runs. main brings up the side services, opens the command service and then
// waits for SIGTERM or SIGINT, which stop the services in order and end the process with 0.
#include <signal.h>
#include <stdio.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "UtilityTool/Log4Date/log.h"
#include "UtilityTool/Platform.h"
#include "UtilityTool/Poller.h"
#include "UtilityTool/ServiceNotify.h"
#include "VirtualDevice/src/CallService.h"
#include "VirtualDevice/src/CommandService.h"
#include "VirtualDevice/src/DeviceEffectorOmapL138.h"
#include "VirtualDevice/src/MachineDynamic.h"
#include "VirtualDevice/src/MulticastDNS.h"
#include "VirtualDevice/src/Startup.h"
#include "VirtualDevice/src/UsbService.h"

namespace {

const char* const scg_path_log = "/userdata/vorn/logs/virtual_device/";
// Standard output's buffer: a burst of notifications between two waits leaves in a few writes.
constexpr size_t scg_size_buffer_out = 8192;

// The signals that stop the service.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Runs before the machine below is built (same unit, defined first), while the process has one
// thread. The machine's receive thread prints and logs as soon as modules answer, so the output
// buffer and the application log pointer must already be set: setting them later in main would
// race with that thread. Standard output is fully buffered and sent by the waiting threads at
// most Platform::scg_delay_flush_out_ms after it was printed (Platform::FlushOutDue): no system
// call per line on the way from a module to a client, and one write per interval in a flood. A client that goes away while a reply is being sent must not end the
// process. The stop signals are blocked here, before any thread exists, so every thread inherits
// the block and main alone takes them from its signal descriptor.
struct ProcessSetup {
    ProcessSetup() {
        static char s_buffer_out[scg_size_buffer_out];
        setvbuf(stdout, s_buffer_out, _IOFBF, sizeof(s_buffer_out));
        signal(SIGPIPE, SIG_IGN);
        const sigset_t stop = StopSignals();
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        gp_logger = UtilityTool::Log::Create(
            UtilityTool::Platform::ResolvePath(scg_path_log).c_str(), UtilityTool::Log::DEBUG);
    }
} sg_process_setup;

MachineDynamic sg_machine;

// Tells the service manager (when started by one) how start-up goes.
void NotifyStatus(const std::string& text) {
    UtilityTool::ServiceNotify(("STATUS=" + text).c_str());
}

// main's waits: a deadline, or a stop signal on `signals`, whichever comes first.
class MainWait {
public:
    explicit MainWait(int signals) : m_signals(signals) {
        if (m_signals >= 0)
            m_poller.Watch(m_signals);
    }

    // False when a stop signal arrived (now or before).
    bool Wait(int ms) {
        using Clock = std::chrono::steady_clock;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!m_stop) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (ms != UtilityTool::Poller::scm_forever && left <= 0)
                return true;
            const int ready =
                m_poller.Wait(ms == UtilityTool::Poller::scm_forever ? ms : static_cast<int>(left));
            if (ready > 0 && m_poller.Ready(m_signals)) {
                struct signalfd_siginfo info;
                if (read(m_signals, &info, sizeof(info)) == sizeof(info))
                    m_stop = true;
            } else if (ready < 0 && ms == UtilityTool::Poller::scm_forever) {
                m_stop = true;  // nothing left to wait for
            }
        }
        return false;
    }

private:
    int m_signals;
    bool m_stop = false;
    UtilityTool::Poller m_poller;
};

}  // namespace

int main(int, char**) {
    if (gp_logger == nullptr)
        return -1;  // the application log could not be created
    VD_LOG(gp_logger, UtilityTool::Log::INFO,
           "====================== Start virtual device ======================");

    const sigset_t stop = StopSignals();
    const int signals = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    MainWait waiter(signals);

    UsbService usb;
    MulticastDNS mdns(NotifyDNSQuestion);
    SetDNSResponder(&mdns);

    Startup::Steps steps;
    steps.open_usb = [&] { return usb.Open(); };
    steps.run_call_service = [] { return CallService::Get().Run(); };
    steps.close_usb = [&] { usb.Close(); };
    steps.machine_opened = [] { return sg_machine.IsOpened(); };
    steps.upload_config = [] { sg_machine.UploadConfig(); };
    steps.gain_ranges_known = [] {
        return TevDevice::DeviceEffectorOmapL138::sm_min_headset_mic.load() != 0 ||
               TevDevice::DeviceEffectorOmapL138::sm_max_headset_mic.load() != 0;
    };
    steps.request_gain_ranges = [] {
        std::shared_ptr<DeviceEffectorOmapL138> omap = sg_machine.GetOmapl138();
        if (!omap)
            return;
        for (unsigned char range = TevDevice::BoardRangeBoxMic;
             range <= TevDevice::BoardRangeHeadsetEffect; ++range)
            omap->GetOutputGainRange(
                static_cast<TevDevice::OmapL138BoardCommand>(TevDevice::BoardGet | range));
    };
    steps.open_mdns = [&] { return mdns.Open(); };
    steps.wait = [&](int ms) { return waiter.Wait(ms); };
    steps.status = NotifyStatus;

    // Stops what start-up brought up, the command service first and the link last. On a stop
    // signal each step is logged; after a failed start the failure stays the log's last line.
    auto close_all = [&](bool log) {
        auto logged = [&](const char* text) {
            if (log)
                VD_LOG(gp_logger, UtilityTool::Log::INFO, "%s", text);
        };
        CommandService::GetInstance()->Close();
        logged("CommandService closed");
        mdns.Close();
        SetDNSResponder(nullptr);
        logged("MulticastDNS closed");
        CallService::Get().Close();
        logged("CallService closed");
        usb.Close();
        logged("USB Functionfs closed");
        sg_machine.Close();  // stop the link's threads before the process objects go away
        logged("link closed");
    };

    switch (Startup::RunSideServices(steps)) {
        case Startup::scm_fatal:
            sg_machine.Close();
            return -1;
        case Startup::scm_stopped:
            VD_LOG(gp_logger, UtilityTool::Log::INFO, "stopped during start-up");
            close_all(true);
            return 0;
        case Startup::scm_done:
            break;
    }

    if (CommandService::GetInstance()->Open() < 0) {
        VD_LOG(gp_logger, UtilityTool::Log::INFO, "CommandService open failed");
        close_all(false);
        return -1;
    }
    UtilityTool::ServiceNotify("READY=1\nSTATUS=running");

    waiter.Wait(UtilityTool::Poller::scm_forever);
    VD_LOG(gp_logger, UtilityTool::Log::INFO,
           "====================== Stop virtual device ======================");
    UtilityTool::ServiceNotify("STOPPING=1");
    close_all(true);
    if (signals >= 0)
        close(signals);
    return 0;
}
