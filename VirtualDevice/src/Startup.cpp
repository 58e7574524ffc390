#include "VirtualDevice/src/Startup.h"

#include <string.h>

#include "UtilityTool/Log4Date/log.h"
#include "VirtualDevice/src/CommandService.h"  // gp_logger

using UtilityTool::Log;

std::string g_product_id = "-";
std::string g_mid = "-";

namespace {

// _virtual-device._tcp.local in wire form.
const char scg_sevice_virtual_device[] = "\x0F_virtual-device\x04_tcp\x05local";

MulticastDNS* sgp_mdns = nullptr;

}  // namespace

const char* ServiceName() {
    return scg_sevice_virtual_device;
}

void SetDNSResponder(MulticastDNS* responder) {
    sgp_mdns = responder;
}

void NotifyDNSQuestion(const char* name, unsigned int address, unsigned short port) {
    if (strcmp(name, scg_sevice_virtual_device) != 0 || sgp_mdns == nullptr)
        return;
    const char* labels[] = {g_product_id.c_str(), g_mid.c_str()};
    char instance[MulticastDNS::scm_size_name];
    if (MulticastDNS::GenName(labels, 2, instance) == 0)
        return;
    sgp_mdns->Answer(scg_sevice_virtual_device, instance, address, port);
}

Startup::Result Startup::RunSideServices(const Steps& steps) {
    auto status = [&](const std::string& text) {
        if (steps.status)
            steps.status(text);
    };

    // Without the gadget (no gadget on this board, or the host side refused the descriptors)
    // the service runs on.
    if (steps.open_usb() != 0)
        VD_LOG(gp_logger, Log::INFO,
               "====================== USB Functionfs open failed ======================");

    if (steps.run_call_service && !steps.run_call_service()) {
        VD_LOG(gp_logger, Log::INFO, "CallService run failed");
        steps.close_usb();
        return scm_fatal;
    }

    // The modules found by the discovery before main had a second to answer.
    if (!steps.wait(scm_wait_side_services_ms))
        return scm_stopped;

    if (steps.machine_opened()) {
        steps.upload_config();
        // The command service waits for the effector's gain ranges: clients read them as soon
        // as they connect. Without an answer this waits as long as it takes.
        if (!steps.gain_ranges_known())
            status(scm_status_gain);
        while (!steps.gain_ranges_known()) {
            steps.request_gain_ranges();
            if (!steps.wait(scm_wait_gain_poll_ms))
                return scm_stopped;
        }
    }

    for (;;) {
        const int result = steps.open_mdns();
        if (result == 0) {
            VD_LOG(gp_logger, Log::INFO, "MulticastDNS open success");
            break;
        }
        // Usually no IPv4 interface besides loopback is up yet.
        VD_LOG(gp_logger, Log::INFO, "MulticastDNS open failed: %d", result);
        status("multicast DNS open failed: " + std::to_string(result) + ", retrying");
        if (!steps.wait(scm_wait_mdns_retry_ms))
            return scm_stopped;
    }
    return scm_done;
}
