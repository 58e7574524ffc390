// vdcall: command-line client of the call service (Unix datagrams on
// "/tmp/tev.virtual_device.caller.service").
//
// Sends one call request from a bound client socket and prints every datagram that comes back:
// discovery records, key presses and microphone answers decoded, anything else in hex. Used by
// engineers, by run.sh and by the system tests.

#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "UtilityTool/Platform.h"

namespace {

// Values match the exit statuses listed in the usage text.
enum Exit { kExitOk = 0, kExitSocket = 1, kExitUsage = 2, kExitIncomplete = 3 };

// Both go through Path, so --root or the platform resolver can move them; the client path is bound
// only with --peer.
const char scg_path_service[] = "/tmp/tev.virtual_device.caller.service";
const char scg_path_client[] = "/tmp/tev.virtual_device.caller.client";

// The --peer line joins the client path literal to the text around it, so the help names the same
// path as scg_path_client.
const char scg_usage[] =
    "Usage: vdcall [options] REQUEST [ARG...]\n"
    "       vdcall [options] --listen\n"
    "\n"
    "Sends one call request to the call service from a bound client socket, then prints every\n"
    "datagram that arrives there until --count arrived or --timeout milliseconds passed\n"
    "without one. Paths are below VD_ROOT (or --root) when set.\n"
    "\n"
    "Requests (name or code, then the arguments as numbers):\n"
    "  query          0     register this client and start discovery (answers: code 0 records)\n"
    "  poweroff       102   VALUE              effector board power-off\n"
    "  light          103   RGB MODE VALUE     control board light (RGB as 0xRRGGBB)\n"
    "  panel-light    104   COMMAND VALUE      effector board panel light\n"
    "  volume         550   CHANNEL PERCENT    volume path 0-4 (headset music, mic, effect,\n"
    "                                          box music, box mic)\n"
    "  mic-channel    2000  MODULE             receiver module's channel (answer: code 2000)\n"
    "  mic-strength   2001  MODULE             its signal strength (answer: code 2001)\n"
    "  pair           2002  MODULE A B         pairing\n"
    "  any other code: its arguments as bytes (--hex gives the payload's bytes after the code)\n"
    "\n"
    "Options:\n"
    "  -r, --root DIR       sandbox root (default: $VD_ROOT)\n"
    "  -b, --bind PATH      client socket path (default: /tmp/vdcall.<pid>)\n"
    "  -P, --peer           bind the default peer path " "/tmp/tev.virtual_device.caller.client"
    "\n"
    "                       (key presses and microphone answers arrive there)\n"
    "  -l, --listen         send nothing, only print what arrives\n"
    "  -x, --hex HEX        send HEX after the 16-bit code instead of the numeric arguments\n"
    "  -d, --datagram HEX   send HEX as the whole datagram (no header added)\n"
    "  -n, --count N        stop after N datagrams (exit 3 if fewer arrive)\n"
    "  -t, --timeout MS     stop after MS milliseconds without a datagram (default 2000)\n"
    "  -h, --help           show this text\n"
    "\n"
    "Every datagram: two reserved 16-bit zeros, a 32-bit little-endian text length (0), then the\n"
    "16-bit little-endian code and its arguments (little-endian).\n"
    "\n"
    "Exit status: 0 done, 1 socket failure, 2 bad usage, 3 fewer datagrams than --count.\n"
    "\n"
    "Examples: vdcall --peer query          vdcall volume 3 50          vdcall --peer mic-channel 1\n";

// A request's code and the widths of its arguments.
struct Known {
    const char* name;
    uint16_t code;
    // Byte width of each numeric argument in order; BuildRequest also takes its length as the
    // required argument count, so query takes none and light takes three.
    std::vector<int> widths;
};
// Looked up by name and, for a numeric request, by code, so a listed code given as a number still
// gets these widths and the count check.
const Known scg_known[] = {
    {"query", 0, {}},           {"poweroff", 102, {1}},     {"light", 103, {4, 1, 1}},
    {"panel-light", 104, {1, 1}}, {"volume", 550, {4, 1}},  {"mic-channel", 2000, {1}},
    {"mic-strength", 2001, {1}}, {"pair", 2002, {1, 1, 1}},
};

struct Options {
    std::string root;
    std::string bind;
    bool peer = false;
    bool listen = false;
    std::string hex;
    std::string datagram;
    // -1 means no limit; the loop then ends only on a timeout or a receive error.
    long count = -1;
    // Applies to each wait, so a whole run can last longer.
    int timeout_ms = 2000;
    std::vector<std::string> args;
};

// Base 0 accepts decimal, 0x hex and leading-zero octal: "0x20" and "32" both give 32, while "08"
// fails because parsing stops at the 8. Empty text, trailing characters, overflow and values
// outside [minimum, maximum] return false and leave *value untouched.
bool ParseNumber(const char* text, long long minimum, long long maximum, long long* value) {
    char* end = nullptr;
    errno = 0;
    const long long parsed = strtoll(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || parsed < minimum || parsed > maximum)
        return false;
    *value = parsed;
    return true;
}

// Spaces and colons are dropped first, so "0a:ff" and "0A FF" both append 0x0A and 0xFF; an odd
// digit count or a non-hex pair fails. Bytes are appended to what out already holds.
bool ParseHex(const std::string& text, std::vector<unsigned char>* out) {
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != ':')
            digits += c;
    if (digits.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = digits.substr(i, 2);
        const long value = strtol(pair.c_str(), &end, 16);
        if (*end != '\0')
            return false;
        out->push_back(static_cast<unsigned char>(value));
    }
    return true;
}

// With --root the product path is appended as text: root /sb and /tmp/x give /sb/tmp/x.
std::string Path(const Options& options, const std::string& product) {
    if (!options.root.empty())
        return options.root + product;
    return UtilityTool::Platform::ResolvePath(product);
}

// The path must leave room for the terminating NUL that the memset supplies, so a path as long as
// sun_path is refused.
bool MakeAddress(const std::string& path, sockaddr_un* address) {
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path))
        return false;
    memcpy(address->sun_path, path.data(), path.size());
    return true;
}

// Writes width bytes, least significant first: 550 with width 2 becomes 0x26 0x02.
void PutLittle(std::vector<unsigned char>* out, unsigned long long value, int width) {
    for (int i = 0; i < width; ++i)
        out->push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The datagram of the request in `options.args`; false (message printed) on bad arguments.
bool BuildRequest(const Options& options, std::vector<unsigned char>* datagram) {
    // --datagram takes precedence: its bytes are sent as they are, and the request arguments and
    // --hex are ignored.
    if (!options.datagram.empty()) {
        if (!ParseHex(options.datagram, datagram)) {
            fprintf(stderr, "vdcall: bad hex: %s\n", options.datagram.c_str());
            return false;
        }
        return true;
    }
    if (options.args.empty()) {
        fprintf(stderr, "vdcall: no request (see --help)\n");
        return false;
    }
    const Known* known = nullptr;
    long long code = -1;
    // Names are unique, so at most one entry matches.
    for (const Known& k : scg_known)
        if (options.args[0] == k.name)
            known = &k;
    if (known != nullptr) {
        code = known->code;
    } else if (!ParseNumber(options.args[0].c_str(), 0, 0xFFFF, &code)) {
        fprintf(stderr, "vdcall: unknown request: %s\n", options.args[0].c_str());
        return false;
    } else {
        // A numeric code is matched back to its entry, so "550 3 50" is checked and encoded like
        // "volume 3 50".
        for (const Known& k : scg_known)
            if (k.code == code)
                known = &k;
    }
    PutLittle(datagram, 0, 4);  // reserved
    PutLittle(datagram, 0, 4);  // text length 0
    PutLittle(datagram, static_cast<unsigned long long>(code), 2);
    // --hex replaces the numeric arguments; any given after the request are then neither checked
    // nor sent.
    if (!options.hex.empty()) {
        if (!ParseHex(options.hex, datagram)) {
            fprintf(stderr, "vdcall: bad hex: %s\n", options.hex.c_str());
            return false;
        }
        return true;
    }
    // Codes not in the table take any number of arguments, each one byte wide.
    const size_t given = options.args.size() - 1;
    if (known != nullptr && given != known->widths.size()) {
        fprintf(stderr, "vdcall: %s takes %zu argument(s)\n", known->name, known->widths.size());
        return false;
    }
    for (size_t i = 0; i < given; ++i) {
        const int width = known != nullptr ? known->widths[i] : 1;
        // The largest unsigned value of the width: 255 for 1 byte, 0xFFFFFFFF for 4.
        const long long maximum = width == 4 ? 0xFFFFFFFFLL : (1LL << (8 * width)) - 1;
        long long value = 0;
        if (!ParseNumber(options.args[i + 1].c_str(), 0, maximum, &value)) {
            fprintf(stderr, "vdcall: argument %zu out of range: %s\n", i + 1,
                    options.args[i + 1].c_str());
            return false;
        }
        // Example: volume 3 50 gives eight zero bytes, 26 02, 03 00 00 00, then 32.
        PutLittle(datagram, static_cast<unsigned long long>(value), width);
    }
    return true;
}

// Assembles four bytes least significant first, from any alignment.
uint32_t Little32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// Stops at the first NUL, or after size bytes when there is none, so an unterminated field still
// stays inside its bounds.
std::string Field(const unsigned char* at, size_t size) {
    return std::string(reinterpret_cast<const char*>(at),
                       strnlen(reinterpret_cast<const char*>(at), size));
}

// One received datagram: its bytes in hex, then what it says.
void Print(const unsigned char* data, size_t length) {
    std::string line;
    char byte[4];
    for (size_t i = 0; i < length; ++i) {
        // Every byte but the first gets a leading space; the 4-byte buffer holds the space, two
        // digits and the terminator.
        snprintf(byte, sizeof(byte), i ? " %02X" : "%02X", data[i]);
        line += byte;
    }
    std::string what = "not a call message";
    // Decoded only when the 8-byte header is followed by at least a 2-byte code and the text
    // length field at offset 4 is 0.
    if (length >= 10 && Little32(data + 4) == 0) {
        const unsigned char* p = data + 8;
        // n counts the code and its arguments.
        const size_t n = length - 8;
        const unsigned code = static_cast<unsigned>(p[0] | p[1] << 8);
        char text[256];
        // Each layout is matched by code and exact size: 2 + 4 + 3 * 32 = 102 for code 0, 2 + 1 +
        // 1 + 2 = 6 for 500, 2 + 1 + 4 + 4 + 1 + 1 = 13 for 2000, and 2 + 1 + 1 + 1 = 5 for 2001.
        // A known code of another size falls to the generic line.
        if (code == 0 && n == 102) {
            snprintf(text, sizeof(text), "QueryDevice status %u product \"%s\" version \"%s\" date \"%s\"",
                     Little32(p + 2), Field(p + 6, 32).c_str(), Field(p + 38, 32).c_str(),
                     Field(p + 70, 32).c_str());
        } else if (code == 500 && n == 6) {
            snprintf(text, sizeof(text), "KeyPress action %u key %u code 0x%04X", p[2], p[3],
                     static_cast<unsigned>(p[4] | p[5] << 8));
        } else if (code == 2000 && n == 13) {
            snprintf(text, sizeof(text), "MicChannel module %u values %u %u flags %u %u", p[2],
                     Little32(p + 3), Little32(p + 7), p[11], p[12]);
        } else if (code == 2001 && n == 5) {
            snprintf(text, sizeof(text), "MicSignalStrength module %u strength %u %u", p[2], p[3],
                     p[4]);
        } else {
            snprintf(text, sizeof(text), "code %u, %zu bytes", code, n);
        }
        what = text;
    }
    printf("%s | %s\n", line.c_str(), what.c_str());
    // Flushed after each line so a reader on a pipe sees it at once.
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    static const option long_options[] = {
        {"root", required_argument, nullptr, 'r'},  {"bind", required_argument, nullptr, 'b'},
        {"peer", no_argument, nullptr, 'P'},        {"listen", no_argument, nullptr, 'l'},
        {"hex", required_argument, nullptr, 'x'},   {"datagram", required_argument, nullptr, 'd'},
        {"count", required_argument, nullptr, 'n'}, {"timeout", required_argument, nullptr, 't'},
        {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0}};
    int c;
    // Scratch for the numeric options; each value is range-checked before it is stored.
    long long number = 0;
    while ((c = getopt_long(argc, argv, "r:b:Plx:d:n:t:h", long_options, nullptr)) != -1) {
        switch (c) {
            case 'r': options.root = optarg; break;
            case 'b': options.bind = optarg; break;
            case 'P': options.peer = true; break;
            case 'l': options.listen = true; break;
            case 'x': options.hex = optarg; break;
            case 'd': options.datagram = optarg; break;
            case 'n':
                if (!ParseNumber(optarg, 0, 1000000, &number)) {
                    fprintf(stderr, "vdcall: bad count: %s\n", optarg);
                    return kExitUsage;
                }
                options.count = static_cast<long>(number);
                break;
            case 't':
                if (!ParseNumber(optarg, 0, 3600000, &number)) {
                    fprintf(stderr, "vdcall: bad timeout: %s\n", optarg);
                    return kExitUsage;
                }
                options.timeout_ms = static_cast<int>(number);
                break;
            // --help goes to stdout with status 0; an unknown option or a missing argument prints
            // usage to stderr with status 2.
            case 'h': fputs(scg_usage, stdout); return kExitOk;
            default: fputs(scg_usage, stderr); return kExitUsage;
        }
    }
    for (int i = optind; i < argc; ++i)
        options.args.push_back(argv[i]);

    std::vector<unsigned char> request;
    // --listen builds nothing, so request stays empty and is never sent; a bad request exits
    // before any socket exists.
    if (!options.listen && !BuildRequest(options, &request))
        return kExitUsage;

    std::string path = options.bind;
    // --peer overrides --bind; --bind is used as given, while --peer and the per-process default
    // go through Path.
    if (options.peer)
        path = Path(options, scg_path_client);
    else if (path.empty())
        path = Path(options, "/tmp/vdcall." + std::to_string(getpid()));
    sockaddr_un local, service;
    // Both addresses are checked before the socket is made, so a path that is too long leaves
    // nothing to clean up.
    if (!MakeAddress(path, &local) || !MakeAddress(Path(options, scg_path_service), &service)) {
        fprintf(stderr, "vdcall: path too long\n");
        return kExitUsage;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("vdcall: socket");
        return kExitSocket;
    }
    // A socket file left by an earlier run would make bind fail, so it is removed first; with
    // --peer this removes whatever is bound there.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        fprintf(stderr, "vdcall: bind %s: %s\n", path.c_str(), strerror(errno));
        close(fd);
        return kExitSocket;
    }
    int result = kExitOk;
    // The request must go out as one whole datagram; on failure the receive loop is skipped, but
    // the socket is still closed and unlinked.
    if (!options.listen &&
        sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&service),
               sizeof(service)) != static_cast<ssize_t>(request.size())) {
        fprintf(stderr, "vdcall: send to %s: %s\n", service.sun_path, strerror(errno));
        result = kExitSocket;
    }
    long received = 0;
    // --count 0 skips the loop, so the run ends right after sending.
    while (result == kExitOk && (options.count < 0 || received < options.count)) {
        pollfd waiting = {fd, POLLIN, 0};
        // The timeout restarts for each datagram, so the loop ends after that long with nothing
        // new, not after that long in total; an interrupted poll starts the wait again.
        const int ready = poll(&waiting, 1, options.timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        // recv cuts a datagram longer than 512 bytes to 512, and it is printed that way.
        unsigned char buffer[512];
        const ssize_t length = recv(fd, buffer, sizeof(buffer), 0);
        if (length < 0)
            break;
        Print(buffer, static_cast<size_t>(length));
        ++received;
    }
    close(fd);
    // Removes the bound socket file so a later run can bind the same path.
    unlink(path.c_str());
    // Exit 3 only when --count was given, nothing failed, and fewer datagrams arrived.
    if (result == kExitOk && options.count >= 0 && received < options.count)
        result = kExitIncomplete;
    return result;
}
