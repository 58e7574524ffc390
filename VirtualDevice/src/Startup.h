#pragma once

// The start-up of the side services, in their order: USB gadget, call service, one second,
// configuration upload and the wait for the effector's gain ranges, multicast DNS responder. The
// command service follows in main.
//
// The steps are callables, so the sequence runs against the real services in main and against
// stand-ins with controllable time in tests. Every wait goes through `wait`, which returns false
// when the process was told to stop meanwhile: start-up then ends at once.

#include <functional>
#include <string>

#include "VirtualDevice/src/MulticastDNS.h"

// The two labels of the announced instance name; "-" each.
extern std::string g_product_id;
extern std::string g_mid;

// The question callback of the responder: a question for _virtual-device._tcp.local (exact
// bytes, letter case included) is answered with the instance name built from g_product_id and
// g_mid, to the questioner's address and port. The responder is the one given to
// SetDNSResponder (none: no answer).
void NotifyDNSQuestion(const char* name, unsigned int address, unsigned short port);
void SetDNSResponder(MulticastDNS* responder);
// The service name in wire form, with its terminating zero byte.
const char* ServiceName();

class Startup {
public:
    // Start-up waits, each written once here.
    static constexpr int scm_wait_side_services_ms = 1000;  // after the call service starts
    static constexpr int scm_wait_gain_poll_ms = 1000;      // between gain-range requests
    static constexpr int scm_wait_mdns_retry_ms = 20000;    // between multicast DNS opens

    // Status texts shown to the service manager while start-up waits.
    static constexpr const char* scm_status_gain = "waiting for the effector's gain ranges";

    struct Steps {
        std::function<int()> open_usb;             // 0 on success
        std::function<bool()> run_call_service;    // empty: the board has none to start
        std::function<void()> close_usb;
        std::function<bool()> machine_opened;
        std::function<void()> upload_config;
        std::function<bool()> gain_ranges_known;   // a headset-microphone limit is set
        std::function<void()> request_gain_ranges;
        std::function<int()> open_mdns;            // 0 on success
        std::function<bool(int ms)> wait;          // false: told to stop during the wait
        std::function<void(const std::string&)> status;  // may be empty
    };

    enum Result {
        scm_done,     // every side service is up; the command service is next
        scm_fatal,    // the call service did not start: main ends with -1
        scm_stopped,  // told to stop while waiting
    };

    static Result RunSideServices(const Steps& steps);
};
