// vdsim: the product's modules without the hardware.
//
// Below a sandbox root (the service's VD_ROOT) it creates the HID module's sysfs entry and its
// hidraw node (or a pty behind /dev/ttyUSB0) and plays the modules on it: device queries,
// address allocation, keep-alive, the BP1048 parameter blocks, system status and supplement
// commands. Every frame in either direction is logged on one line. A control socket lets a user
// or a test steer it while it runs: faults, spontaneous reports, unplug and replug.

#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SimConfig.h"
#include "SimControl.h"
#include "SimLink.h"
#include "SimModules.h"

using namespace vdsim;

namespace {

// Printed ahead of kCommands by --help, by an unknown option and by an unexpected word, so the
// option list ends with the heading that kCommands completes.
const char kUsage[] =
    "Usage: vdsim [options]                 play the modules below the sandbox root\n"
    "       vdsim [options] ctl COMMAND...  send one command to a running vdsim\n"
    "       vdsim write-config FILE         write a sample default.tvcfg (BP1048 classes 4, 5)\n"
    "\n"
    "Options:\n"
    "  -r, --root DIR        sandbox root (default: $VD_ROOT); the service must run with\n"
    "                        VD_ROOT=DIR\n"
    "  -s, --serial          a pty behind DIR/dev/ttyUSB0 instead of the HID node\n"
    "  -m, --module PROFILE  ADDR:PRODUCT[:VERSION[:DATE]], repeatable; replaces the default\n"
    "                        96:SIM-1048-MASTER and 97:SIM-1048-SLAVE\n"
    "      --garbled ADDR    a module at ADDR (as --module) whose device description does not\n"
    "                        parse: one byte, no terminators\n"
    "  -c, --control PATH    control socket (default: DIR/vdsim.sock)\n"
    "  -l, --log FILE        also append every log line to FILE\n"
    "  -q, --quiet           no log lines on standard output\n"
    "      --no-alloc        modules do not ask for their addresses when the service connects\n"
    "      --unplugged       start with the module unplugged (control: plug)\n"
    "      --drop N|all      drop the next N replies (all: every reply)\n"
    "      --terror Q|R|S[:N] answer the next N requests with a transfer error (default 1)\n"
    "      --corrupt N       corrupt the check code of the next N frames sent\n"
    "      --truncate N      cut the next N frames sent to half their length\n"
    "  -h, --help            this text\n"
    "\n"
    "Control commands (vdsim ctl help):\n";

// The text "vdsim ctl help" prints locally without reaching a simulator; App::Command's own "help"
// answer only lists the command names.
const char kCommands[] =
    "help | stats | modules | watch | quit\n"
    "drop N|all|off                  drop the next N replies\n"
    "terror Q|R|S [N]                answer the next N requests with a transfer error\n"
    "corrupt [N] | truncate [N] [KEEP]  damage the next N frames sent\n"
    "report ADDR CHANNEL [COUNT]     send COUNT parameter reports of a block\n"
    "status ADDR | supplement ADDR CODE | keepalive ADDR | alloc ADDR [REQUESTED]\n"
    "send HEX                        send raw bytes as one frame\n"
    "words ADDR CHANNEL              print a block's words (hex)\n"
    "poke ADDR CHANNEL WORD VALUE    change a word without traffic\n"
    "unplug | plug | replug [MS]     remove and re-create the device node\n"
    "m5pro ADDR module M [SIZE]      send the M5Pro's block M (10: system values), or SIZE bytes\n"
    "m5pro ADDR send HEX             send bytes as an M5Pro answer (code-3 fragments)\n"
    "m5pro ADDR corrupt [N]          the next N M5Pro answers with a wrong check byte\n"
    "m5pro ADDR block M | value CMD  print an M5Pro block (hex) or system value\n"
    "omap ranges silent|answer       the effector board leaves its gain-range queries unanswered\n"
    "key ACTION KEY CODE             a remote-control key press (from the effector board, 160)\n"
    "panel key KEY ACTION | knob CH PERCENT   a control board key or knob report (162)\n"
    "panel state                     the control board's light, resets and photos\n"
    "mic M channel B0 B1 FLAGS       receiver module M's channel answer (sent now and kept)\n"
    "mic M strength A B              its signal strength answer (sent now and kept)\n"
    "mic state                       pairing of each receiver module\n"
    "iodsp ADDR volume CH | cell C   an IO DSP channel volume or mixing crosspoint";

// Largest number of reports one command may queue.
constexpr unsigned long kMaxReports = 100000;

// Seconds since the first call on a monotonic clock; log stamps and the replug deadline both use
// it, so wall-clock changes do not move them.
double Seconds() {
    // The static lambda runs once, on the first call, so that call returns about 0 and later calls
    // count from it.
    static struct timespec start = [] {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return t;
    }();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A negative nanosecond difference is fine: 2.1 s after 1.9 s gives 1 + (-0.8) = 0.2.
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// Splits on any run of whitespace, so "report  96   4" gives three words and a blank line gives
// none.
std::vector<std::string> Split(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// Ties the control socket to the running simulator; main fills sim and link, which App does not
// own.
struct App {
    std::string root;
    bool quiet = false;
    std::ofstream log_file;
    SimControl control;
    Simulator* sim = nullptr;
    SimLink* link = nullptr;
    // Monotonic time (Seconds) at which the main loop re-creates the device node; -1 means no
    // replug is pending.
    double replug_at = -1;
    // Set by the "quit" command; the main loop checks it before each poll and then unplugs and
    // closes.
    bool quit = false;

    // Each line goes with the same stamp to stdout (unless quiet), to the log file and to
    // control-socket watchers; flushing after each line keeps the file current if the process is
    // killed.
    void Log(const std::string& line) {
        char stamp[32];
        snprintf(stamp, sizeof(stamp), "[%10.3f] ", Seconds());
        const std::string text = stamp + line;
        if (!quiet)
            printf("%s\n", text.c_str());
        if (log_file.is_open())
            log_file << text << '\n' << std::flush;
        control.Publish(text);
    }

    std::string Command(const std::string& line);
};

// The bound 0xFFFE is one below kAddressNone, the value used for "no address".
bool Address(const std::string& text, unsigned short* address) {
    unsigned long v;
    if (!ParseNumber(text, 0xFFFE, &v))
        return false;
    *address = static_cast<unsigned short>(v);
    return true;
}

bool Byte(const std::string& text, unsigned char* value) {
    unsigned long v;
    if (!ParseNumber(text, 0xFF, &v))
        return false;
    *value = static_cast<unsigned char>(v);
    return true;
}

// Reads an optional count at word `at`; when that word is absent the fallback is used unparsed, so
// "terror Q" gives count 1 and "replug" gives 1000.
bool Count(const std::vector<std::string>& w, size_t at, unsigned long fallback,
           unsigned long maximum, long* count) {
    unsigned long v = fallback;
    if (w.size() > at && !ParseNumber(w[at], maximum, &v))
        return false;
    *count = static_cast<long>(v);
    return true;
}

// Answers one control line with a reply starting "ok" or "error"; main also feeds it the startup
// fault options, so they obey the same checks.
std::string App::Command(const std::string& line) {
    const std::vector<std::string> w = Split(line);
    if (w.empty())
        return "error empty command";
    const std::string& c = w[0];
    unsigned short address = 0;
    unsigned char channel = 0, code = 0;
    long count = 0;
    if (c == "help")
        return "ok stats modules watch quit drop terror corrupt truncate report status supplement "
               "keepalive alloc send words poke omap unplug plug replug m5pro key panel mic iodsp (vdsim "
               "ctl help explains)";
    // These are matched before any other command and receive all their words, so their argument
    // checks and answers come from the simulator.
    if (c == "omap")
        return sim->OmapCommand(w);
    if (c == "key" || c == "panel" || c == "mic" || c == "iodsp")
        return sim->SmallCommand(w);
    if (c == "quit") {
        quit = true;
        return "ok";
    }
    if (c == "stats") {
        const SimStats& s = sim->Stats();
        // std::to_string on a bool prints its integer value, so a plugged but unconnected link
        // reads "plugged=1 connected=0".
        return "ok plugged=" + std::to_string(link->IsPlugged()) +
               " connected=" + std::to_string(link->IsConnected()) +
               " connections=" + std::to_string(link->Connections()) +
               " rx=" + std::to_string(s.rx) + " rx_invalid=" + std::to_string(s.rx_invalid) +
               " tx=" + std::to_string(s.tx) + " dropped=" + std::to_string(s.dropped) +
               " transfer_errors=" + std::to_string(s.transfer_errors) +
               " corrupted=" + std::to_string(s.corrupted) +
               " truncated=" + std::to_string(s.truncated) +
               " queued=" + std::to_string(link->Queued());
    }
    if (c == "modules") {
        std::string text = "ok";
        for (const ModuleProfile& m : sim->Modules())
            text += " " + std::to_string(m.address) + ":" + m.product;
        return text;
    }
    // -1 stands for "all" and 0 for "off"; a number goes through Count, whose fallback 0 is never
    // used here because w has exactly two words.
    if (c == "drop" && w.size() == 2) {
        if (w[1] == "all")
            count = -1;
        else if (w[1] == "off")
            count = 0;
        else if (!Count(w, 1, 0, kMaxReports, &count))
            return "error drop N|all|off";
        sim->DropReplies(count);
        Log("-- control: " + line);
        return "ok";
    }
    if (c == "terror" && (w.size() == 2 || w.size() == 3)) {
        // The kind must be a single character; the simulator receives it as a byte, so "terror Q
        // 3" passes 'Q' with count 3.
        if (w[1].size() != 1 || !Count(w, 2, 1, kMaxReports, &count))
            return "error terror Q|R|S [N]";
        sim->TransferErrors(static_cast<unsigned char>(w[1][0]), count);
        Log("-- control: " + line);
        return "ok";
    }
    // Both take an optional count (default 1); only truncate accepts a third word, KEEP, up to
    // 254, so "truncate 2 10" is accepted and "corrupt 1 2" answers with the usage error.
    if (c == "corrupt" || c == "truncate") {
        unsigned long keep = 0;
        if (w.size() > 3 || !Count(w, 1, 1, kMaxReports, &count) ||
            (w.size() == 3 && (c != "truncate" || !ParseNumber(w[2], 254, &keep))))
            return "error " + c + " [N]" + (c == "truncate" ? " [KEEP]" : "");
        if (c == "corrupt")
            sim->CorruptFrames(count);
        else
            sim->TruncateFrames(count, keep);
        Log("-- control: " + line);
        return "ok";
    }
    // COUNT defaults to 1 and is capped at kMaxReports, limiting how many reports one line can
    // queue.
    if (c == "report" && (w.size() == 3 || w.size() == 4)) {
        if (!Address(w[1], &address) || !Byte(w[2], &channel) ||
            !Count(w, 3, 1, kMaxReports, &count))
            return "error report ADDR CHANNEL [COUNT]";
        Log("-- control: " + line);
        return sim->SendReports(address, channel, count) ? "ok" : "error no such block";
    }
    // When the address does not parse, these conditions fail and control reaches the list of known
    // names below, which answers "bad arguments".
    if (c == "status" && w.size() == 2 && Address(w[1], &address))
        return sim->SendStatus(address) ? "ok" : "error no BP1048 at that address";
    if (c == "supplement" && w.size() == 3 && Address(w[1], &address) && Byte(w[2], &code))
        return sim->SendSupplement(address, code) ? "ok" : "error no such supplement state";
    if (c == "keepalive" && w.size() == 2 && Address(w[1], &address))
        return sim->SendKeepalive(address) ? "ok" : "error no module at that address";
    if (c == "alloc" && (w.size() == 2 || w.size() == 3) && Address(w[1], &address)) {
        // Without a REQUESTED word the module asks for the address it already has.
        unsigned short requested = address;
        if (w.size() == 3 && !Address(w[2], &requested))
            return "error alloc ADDR [REQUESTED]";
        return sim->SendAllocRequest(address, requested) ? "ok" : "error no module at that address";
    }
    if (c == "send" && w.size() >= 2) {
        Bytes bytes;
        // Keeps the rest of the raw line from where w[1] first appears, so the spaces of "send 0D
        // 55 AA" stay and ParseHex reads every byte.
        const std::string hex = line.substr(line.find(w[1]));
        // One frame may hold at most kMaxFrameSerial bytes, and an empty frame is refused.
        if (!ParseHex(hex, &bytes) || bytes.empty() || bytes.size() > kMaxFrameSerial)
            return "error send HEX";
        sim->SendRaw(bytes);
        return "ok";
    }
    if (c == "words" && w.size() == 3 && Address(w[1], &address) && Byte(w[2], &channel)) {
        std::vector<uint16_t> words;
        if (!sim->Words(address, channel, &words))
            return "error no such block";
        std::string text = "ok";
        // " %04X" writes five characters plus the terminator, within the eight bytes.
        char item[8];
        for (uint16_t v : words) {
            snprintf(item, sizeof(item), " %04X", v);
            text += item;
        }
        return text;
    }
    if (c == "poke" && w.size() == 5 && Address(w[1], &address) && Byte(w[2], &channel)) {
        unsigned long index, value;
        // WORD is a word index up to 255 and VALUE a 16-bit word; the change is made with no frame
        // sent.
        if (!ParseNumber(w[3], 255, &index) || !ParseNumber(w[4], 0xFFFF, &value))
            return "error poke ADDR CHANNEL WORD VALUE";
        return sim->Poke(address, channel, static_cast<unsigned>(index),
                         static_cast<uint16_t>(value))
                   ? "ok"
                   : "error no such word";
    }
    if (c == "m5pro") {
        const std::string answer = M5ProControl(*sim, w);
        // Only accepted m5pro commands are logged, so failed attempts leave no control line in the
        // log.
        if (answer.compare(0, 2, "ok") == 0)
            Log("-- control: " + line);
        return answer;
    }
    if (c == "unplug" && w.size() == 1) {
        // Cancels a pending replug, so a later deadline cannot re-create a node that was removed
        // on purpose.
        replug_at = -1;
        link->Unplug();
        return "ok";
    }
    if (c == "plug" && w.size() == 1) {
        replug_at = -1;
        return link->Plug() ? "ok" : "error cannot create the device node";
    }
    // MS defaults to 1000 and is capped at 600000; "replug 250" removes the node now and sets
    // replug_at 0.25 s ahead, when the main loop plugs it back.
    if (c == "replug" && w.size() <= 2) {
        if (!Count(w, 1, 1000, 600000, &count))
            return "error replug [MS]";
        link->Unplug();
        replug_at = Seconds() + static_cast<double>(count) / 1000.0;
        return "ok";
    }
    // Names that reached this point with the wrong number or form of words get a usage hint; any
    // other word is an unknown command.
    static const char* const known[] = {"drop",   "terror",     "corrupt",   "truncate", "report",
                                        "status", "supplement", "keepalive", "alloc",    "send",
                                        "words",  "poke",       "unplug",    "plug",     "replug"};
    for (const char* k : known)
        if (c == k)
            return "error bad arguments for " + c + " (vdsim ctl help)";
    return "error unknown command (help lists them): " + line;
}

// Client side: joins the words after "ctl" with single spaces and sends them to the socket at
// `path`; exits 0 on an "ok" answer, 1 on an error answer or no simulator, 2 on no command.
int Ctl(const std::string& path, int argc, char** argv, int first) {
    std::string command;
    for (int i = first; i < argc; ++i)
        command += (command.empty() ? "" : " ") + std::string(argv[i]);
    if (command.empty()) {
        fprintf(stderr, "vdsim ctl: no command (try: vdsim ctl help)\n");
        return 2;
    }
    if (command == "help") {
        printf("%s\n", kCommands);
        return 0;
    }
    std::string answer;
    // The callback prints each line the simulator streams before its answer, as "watch" does with
    // published log lines.
    if (!SimControl::Request(path, command, &answer,
                             [](const std::string& line) { printf("%s\n", line.c_str()); })) {
        fprintf(stderr, "vdsim ctl: no simulator at %s\n", path.c_str());
        return 1;
    }
    // For a successful watch only the streamed lines are printed; any other answer, and a failed
    // watch, is printed once.
    if (command != "watch" || answer.compare(0, 2, "ok") != 0)
        printf("%s\n", answer.c_str());
    return answer.compare(0, 2, "ok") == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each log line appear at once even when stdout is a pipe or file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Values start at 256 so these long-only options cannot collide with the short option
    // characters.
    enum { kNoAlloc = 256, kGarbled, kUnplugged, kDrop, kTerror, kCorrupt, kTruncate };
    static const struct option options[] = {
        {"root", required_argument, nullptr, 'r'},
        {"serial", no_argument, nullptr, 's'},
        {"module", required_argument, nullptr, 'm'},
        {"control", required_argument, nullptr, 'c'},
        {"log", required_argument, nullptr, 'l'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"no-alloc", no_argument, nullptr, kNoAlloc},
        {"garbled", required_argument, nullptr, kGarbled},
        {"unplugged", no_argument, nullptr, kUnplugged},
        {"drop", required_argument, nullptr, kDrop},
        {"terror", required_argument, nullptr, kTerror},
        {"corrupt", required_argument, nullptr, kCorrupt},
        {"truncate", required_argument, nullptr, kTruncate},
        {nullptr, 0, nullptr, 0},
    };
    App app;
    std::string control_path, log_path;
    bool serial = false, alloc = true, unplugged = false;
    std::vector<ModuleProfile> modules;
    std::vector<std::string> faults;
    int opt;
    // '+': options end at the first word, so "ctl" commands keep their own words.
    while ((opt = getopt_long(argc, argv, "+r:sm:c:l:qh", options, nullptr)) != -1) {
        // Declared inside the loop so that each option starts from a fresh profile; --garbled
        // relies on the other fields keeping their defaults.
        ModuleProfile profile;
        switch (opt) {
            case 'r':
                app.root = optarg;
                break;
            case 's':
                serial = true;
                break;
            case 'm':
                if (!ModuleProfile::Parse(optarg, &profile)) {
                    fprintf(stderr, "vdsim: bad module '%s' (ADDR:PRODUCT[:VERSION[:DATE]])\n",
                            optarg);
                    return 2;
                }
                modules.push_back(profile);
                break;
            case 'c':
                control_path = optarg;
                break;
            case 'l':
                log_path = optarg;
                break;
            case 'q':
                app.quiet = true;
                break;
            case kNoAlloc:
                alloc = false;
                break;
            case kGarbled: {
                unsigned long address = 0;
                if (!ParseNumber(optarg, 0xFFFE, &address)) {
                    fprintf(stderr, "vdsim: bad address '%s'\n", optarg);
                    return 2;
                }
                profile.address = static_cast<unsigned short>(address);
                profile.product = "(garbled)";
                profile.garbled = true;
                modules.push_back(profile);
                break;
            }
            case kUnplugged:
                unplugged = true;
                break;
            case kDrop:
                faults.push_back(std::string("drop ") + optarg);
                break;
            // "--terror Q:3" becomes the control command "terror Q 3"; without a colon the
            // command's default count of 1 applies.
            case kTerror: {
                std::string t = optarg;
                const size_t colon = t.find(':');
                faults.push_back("terror " +
                                 (colon == std::string::npos
                                      ? t
                                      : t.substr(0, colon) + " " + t.substr(colon + 1)));
                break;
            }
            case kCorrupt:
                faults.push_back(std::string("corrupt ") + optarg);
                break;
            case kTruncate:
                faults.push_back(std::string("truncate ") + optarg);
                break;
            case 'h':
                printf("%s%s\n", kUsage, kCommands);
                return 0;
            default:
                fprintf(stderr, "%s%s\n", kUsage, kCommands);
                return 2;
        }
    }
    // Handled before the root checks, so writing a sample configuration needs no sandbox.
    if (optind < argc && strcmp(argv[optind], "write-config") == 0) {
        if (optind + 2 != argc) {
            fprintf(stderr, "vdsim write-config FILE\n");
            return 2;
        }
        if (!WriteFile(argv[optind + 1], EncodeConfig(SampleConfig()))) {
            fprintf(stderr, "vdsim: cannot write %s: %s\n", argv[optind + 1], strerror(errno));
            return 1;
        }
        return 0;
    }
    if (app.root.empty() && getenv("VD_ROOT"))
        app.root = getenv("VD_ROOT");
    // Trailing slashes go so "DIR/vdsim.sock" stays clean; "/tmp/sb//" becomes "/tmp/sb", while a
    // lone "/" is kept and refused below.
    while (app.root.size() > 1 && app.root.back() == '/')
        app.root.pop_back();
    if (control_path.empty() && !app.root.empty())
        control_path = app.root + "/vdsim.sock";
    // The client needs only a control path, so it runs before the sandbox root is required.
    if (optind < argc && strcmp(argv[optind], "ctl") == 0) {
        if (control_path.empty()) {
            fprintf(stderr, "vdsim ctl: give --root, --control or VD_ROOT\n");
            return 2;
        }
        return Ctl(control_path, argc, argv, optind + 1);
    }
    if (optind < argc) {
        fprintf(stderr, "vdsim: unexpected '%s'\n%s%s\n", argv[optind], kUsage, kCommands);
        return 2;
    }
    // The product's own /sys and /dev are never touched: a sandbox root is required.
    if (app.root.empty() || app.root == "/") {
        fprintf(stderr, "vdsim: give the sandbox root with --root DIR or VD_ROOT\n");
        return 2;
    }
    if (!log_path.empty()) {
        app.log_file.open(log_path, std::ios::app);
        if (!app.log_file) {
            fprintf(stderr, "vdsim: cannot open %s\n", log_path.c_str());
            return 1;
        }
    }
    if (modules.empty())
        modules = DefaultModules();

    // SIGINT and SIGTERM are blocked and read through a descriptor, so they wake poll like any
    // other event and the loop can unplug before exiting.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    // Ignored so that writing to a peer that has gone away fails with an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    // The simulator exists before the link, so its send callback reads link_ptr only when called;
    // it must be set before the simulator sends any frame.
    SimLink* link_ptr = nullptr;
    Simulator sim(
        serial, [&](const Bytes& frame) { link_ptr->Send(frame); },
        [&](const std::string& line) { app.Log(line); });
    for (const ModuleProfile& m : modules)
        sim.AddModule(m);
    sim.SetAllocOnConnect(alloc);
    SimLink link(
        app.root, serial,
        [&](const unsigned char* frame, size_t length) { sim.Receive(frame, length); },
        [&] { sim.Connected(); }, [&](const std::string& line) { app.Log(line); });
    link_ptr = &link;
    app.sim = &sim;
    app.link = &link;

    // Runs before Listen because the default control socket lies below the root.
    if (!SimLink::MakeDirectories(app.root)) {
        fprintf(stderr, "vdsim: cannot create %s: %s\n", app.root.c_str(), strerror(errno));
        return 1;
    }
    if (!app.control.Listen(control_path,
                            [&](const std::string& line) { return app.Command(line); })) {
        fprintf(stderr, "vdsim: cannot listen on %s: %s\n", control_path.c_str(), strerror(errno));
        return 1;
    }
    // Faults from the command line are applied as control commands once simulator and link exist
    // and before the node is created, so they cover the first frames; a rejected value exits with
    // 2.
    for (const std::string& f : faults) {
        const std::string answer = app.Command(f);
        if (answer.compare(0, 2, "ok") != 0) {
            fprintf(stderr, "vdsim: %s\n", answer.c_str());
            return 2;
        }
    }
    std::string playing;
    for (const ModuleProfile& m : modules)
        playing += " " + std::to_string(m.address) + ":" + m.product;
    app.Log("-- vdsim: modules" + playing + "; control " + control_path);
    // With --unplugged no node exists until a "plug" or "replug" command.
    if (!unplugged && !link.Plug()) {
        fprintf(stderr, "vdsim: cannot create the device below %s\n", app.root.c_str());
        return 1;
    }

    std::vector<struct pollfd> fds;
    while (!app.quit) {
        fds.clear();
        // The signal descriptor is always entry 0, which the stop check below relies on; link and
        // control append their own descriptors after it.
        fds.push_back({signal_fd, POLLIN, 0});
        link.PollFds(&fds);
        app.control.PollFds(&fds);
        int timeout = -1;
        // Without a pending replug poll waits indefinitely; otherwise it wakes by the deadline.
        if (app.replug_at >= 0) {
            const double left = app.replug_at - Seconds();
            // Rounded up by one millisecond so poll does not wake just short of the deadline:
            // 0.2504 s left gives 251 ms.
            timeout = left <= 0 ? 0 : static_cast<int>(left * 1000) + 1;
        }
        // An error other than EINTR ends the loop; EINTR falls through to the replug check and
        // then retries.
        const int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR)
            break;
        // Checked on every wake-up, timeout included, so the node is re-created even when no
        // descriptor was ready.
        if (app.replug_at >= 0 && Seconds() >= app.replug_at) {
            app.replug_at = -1;
            link.Plug();
        }
        if (ready <= 0)
            continue;
        // Any event on the signal descriptor stops the simulator; the signal itself is not read.
        if (fds[0].revents) {
            app.Log("-- vdsim: stopping");
            break;
        }
        // Both receive the whole vector and act only on their own entries that report events.
        link.Service(fds);
        app.control.Service(fds);
    }
    // Flush what watchers still wait for, then leave nothing behind in the sandbox.
    link.Unplug();
    // Runs after Unplug so that watchers can still get the last log lines before the socket
    // closes.
    app.control.Close();
    close(signal_fd);
    return 0;
}
