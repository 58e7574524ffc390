// The start-up of the side services with stand-ins and a controllable clock: the order of the
// steps and waits, the gain-range poll that holds start-up until the effector reports, the
// multicast DNS retries, the fatal call service, and a stop signal during any wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VirtualDevice/src/Startup.h"

namespace {

struct Scene {
    int usb_result = 0;
    bool call_service = true;
    bool machine_open = true;
    int polls_until_ranges = 2;          // requests before the effector's ranges are known
    // Read at index min(opens, size - 1), so it needs at least one entry: {-1000, -1000, 0}
    // answers -1000 to the first two opens and 0 to the third and every later one.
    std::vector<int> mdns_results = {0};  // results of the opens, the last repeats
    long stop_at_ms = -1;                // a stop signal at this time (-1: none)

    long now_ms = 0;
    int polls = 0;
    size_t opens = 0;
    std::vector<std::string> events;
    std::vector<std::string> statuses;

    Startup::Steps Steps(bool with_call_service = true) {
        Startup::Steps s;
        s.open_usb = [this] { events.push_back("usb"); return usb_result; };
        if (with_call_service)
            s.run_call_service = [this] { events.push_back("call"); return call_service; };
        s.close_usb = [this] { events.push_back("close usb"); };
        s.machine_opened = [this] { return machine_open; };
        s.upload_config = [this] { events.push_back("upload"); };
        // True once polls reaches polls_until_ranges; with 0 it is true before any request, so no
        // "ranges?" event appears.
        s.gain_ranges_known = [this] { return polls >= polls_until_ranges; };
        s.request_gain_ranges = [this] { events.push_back("ranges?"); ++polls; };
        s.open_mdns = [this] {
            events.push_back("mdns");
            const int r = mdns_results[std::min(opens, mdns_results.size() - 1)];
            ++opens;
            return r;
        };
        // Advances the fake clock instead of sleeping. A wait that would reach stop_at_ms ends at
        // that time and returns false, which is how a stop signal shows up; with stop_at_ms 0 the
        // very first wait fails.
        s.wait = [this](int ms) {
            events.push_back("wait " + std::to_string(ms));
            if (stop_at_ms >= 0 && now_ms + ms >= stop_at_ms) {
                now_ms = stop_at_ms;
                return false;
            }
            now_ms += ms;
            return true;
        };
        s.status = [this](const std::string& text) { statuses.push_back(text); };
        return s;
    }
};

using Events = std::vector<std::string>;

TEST(Startup, SideServicesInOrderWithEveryWait) {
    Scene scene;
    scene.mdns_results = {-1000, -1000, 0};
    EXPECT_EQ(Startup::scm_done, Startup::RunSideServices(scene.Steps()));
    EXPECT_EQ((Events{"usb", "call", "wait 1000", "upload", "ranges?", "wait 1000", "ranges?",
                      "wait 1000", "mdns", "wait 20000", "mdns", "wait 20000", "mdns"}),
              scene.events);
    // One second before the upload, one second after each of the two gain-range requests, and 20
    // seconds after each of the two failed opens: 1000 + 2 * 1000 + 2 * 20000.
    EXPECT_EQ(43000, scene.now_ms);
    EXPECT_EQ((Events{"waiting for the effector's gain ranges",
                      "multicast DNS open failed: -1000, retrying",
                      "multicast DNS open failed: -1000, retrying"}),
              scene.statuses);
}

TEST(Startup, BranchesOfTheSequence) {
    struct Case {
        const char* what;
        Scene scene;
        bool with_call_service;
        Startup::Result result;
        Events events;
    };
    Scene no_link;
    no_link.machine_open = false;
    Scene ranges_known;
    ranges_known.polls_until_ranges = 0;
    Scene no_gadget;
    no_gadget.usb_result = -1;
    Scene call_fails;
    call_fails.call_service = false;
    Scene stop_in_poll;
    stop_in_poll.polls_until_ranges = 1000000;  // the effector never answers
    // Waits end at 1000, 2000 and 3000 ms; the fourth would end at 4000, past 3500, so it returns
    // false and start-up stops.
    stop_in_poll.stop_at_ms = 3500;
    Scene stop_in_retry;
    stop_in_retry.mdns_results = {-999};
    // The clock stands at 3000 after the polls, then 23000 and 43000 after two retry waits; the
    // third retry wait would pass 50000 and is stopped.
    stop_in_retry.stop_at_ms = 50000;
    Scene stop_first_second;
    stop_first_second.stop_at_ms = 0;

    const std::vector<Case> cases = {
        {"machine not open: no upload, no poll", no_link, true, Startup::scm_done,
         {"usb", "call", "wait 1000", "mdns"}},
        {"ranges already known: no request", ranges_known, true, Startup::scm_done,
         {"usb", "call", "wait 1000", "upload", "mdns"}},
        {"no gadget: start-up goes on", no_gadget, true, Startup::scm_done,
         {"usb", "call", "wait 1000", "upload", "ranges?", "wait 1000", "ranges?", "wait 1000",
          "mdns"}},
        {"no call service on this board", ranges_known, false, Startup::scm_done,
         {"usb", "wait 1000", "upload", "mdns"}},
        {"call service fails: gadget closed, fatal", call_fails, true, Startup::scm_fatal,
         {"usb", "call", "close usb"}},
        {"stop while polling the ranges", stop_in_poll, true, Startup::scm_stopped,
         {"usb", "call", "wait 1000", "upload", "ranges?", "wait 1000", "ranges?", "wait 1000",
          "ranges?", "wait 1000"}},
        {"stop while retrying multicast DNS", stop_in_retry, true, Startup::scm_stopped,
         {"usb", "call", "wait 1000", "upload", "ranges?", "wait 1000", "ranges?", "wait 1000",
          "mdns", "wait 20000", "mdns", "wait 20000", "mdns", "wait 20000"}},
        {"stop in the first second", stop_first_second, true, Startup::scm_stopped,
         {"usb", "call", "wait 1000"}},
    };
    // By value on purpose: cases is const, and Steps captures this copy's scene, which collects
    // the events compared next.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, Startup::RunSideServices(c.scene.Steps(c.with_call_service)));
        EXPECT_EQ(c.events, c.scene.events);
    }
}

TEST(Startup, GainPollHoldsStartUpAsLongAsTheEffectorIsSilent) {
    Scene scene;
    scene.polls_until_ranges = 600;  // ten minutes of polls
    EXPECT_EQ(Startup::scm_done, Startup::RunSideServices(scene.Steps()));
    EXPECT_EQ(600, scene.polls);
    // The first second, plus one 1000 ms wait after each of the 600 requests.
    EXPECT_EQ(1000 + 600 * 1000, scene.now_ms);
    EXPECT_EQ("mdns", scene.events.back());
}

}  // namespace
