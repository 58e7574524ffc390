// vdctl: command-line client of the command service (TCP 11087).
//
// Sends JSON requests as command messages and prints every message the service sends back.
// Used by engineers, by run.sh and by the system tests.

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "UtilityTool/StreamServer.h"
#include "VirtualDevice/src/CommandMessage.h"
#include "VirtualDevice/src/MulticastDNS.h"
#include "VirtualDevice/src/Startup.h"

namespace {

// Values match the exit statuses listed in the usage text.
enum Exit { kExitOk = 0, kExitConnection = 1, kExitUsage = 2, kExitIncomplete = 3 };

const char scg_usage[] =
    "Usage: vdctl [options] [JSON...]\n"
    "       vdctl [options] find [JSON...]\n"
    "\n"
    "Connects to the command service, sends each JSON argument as one command message (in\n"
    "order), then prints every message the service sends: its JSON text on one line and, when it\n"
    "carries an attachment, a line \"attachment <n> bytes\". Reading stops after --count "
    "messages,\n"
    "after --timeout milliseconds without a message, or when the service closes the connection.\n"
    "\n"
    "find: asks the local network by multicast DNS for _virtual-device._tcp.local (on every\n"
    "IPv4 interface but loopback, or on --interface), prints one line \"ADDRESS INSTANCE\" per\n"
    "board that answers within --wait, then sends the JSON requests that follow, if any, to the\n"
    "first board found. Exit status 1 when no board answered.\n"
    "\n"
    "Framing: 4-byte big-endian length counting itself; two reserved 16-bit zeros; 32-bit\n"
    "little-endian text length (0xFFFFFFFF without attachment, else the text's length); text;\n"
    "attachment.\n"
    "\n"
    "Options:\n"
    "  -H, --host ADDR      service address (default 127.0.0.1)\n"
    "  -p, --port N         service port (default 11087)\n"
    "  -b, --bind ADDR      local address to connect from (e.g. 127.0.0.2 as a second host)\n"
    "  -a, --attach FILE    send FILE as the binary attachment of the last request\n"
    "                       (an empty JSON argument \"\" sends the attachment alone)\n"
    "  -x, --exact          give the text length even without attachment\n"
    "  -n, --count N        stop after N received messages (exit 3 if fewer arrive)\n"
    "  -t, --timeout MS     stop after MS milliseconds without a message (default 2000)\n"
    "  -i, --interface NAME find: ask on this interface only\n"
    "  -w, --wait MS        find: collect answers for MS milliseconds (default 1000)\n"
    "  -h, --help           show this text\n"
    "\n"
    "Exit status: 0 done, 1 connection or send failure, 2 bad usage, 3 fewer messages than\n"
    "--count or a message cut short.\n"
    "\n"
    "Example: vdctl '{\"module\":\"basic\",\"command\":\"state\"}'\n";

struct Options {
    std::string host = "127.0.0.1";
    // find keeps this port when it switches host to the first board that answered.
    unsigned short port = CommandMessage::scm_port;
    std::string bind;
    std::string attach;
    bool exact = false;
    // -1 means no limit.
    long count = -1;
    int timeout_ms = 2000;
    std::string interface;
    int wait_ms = 1000;
    // JSON texts in argument order; main removes a leading "find" before anything is sent.
    std::vector<std::string> requests;
};

// Base 10 only, so "0x10" is refused; empty text, trailing characters, overflow and values outside
// the range return false and leave *value untouched.
bool ParseNumber(const char* text, long minimum, long maximum, long* value) {
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(text, &end, 10);
    if (errno != 0 || !end || *end != '\0' || end == text || parsed < minimum || parsed > maximum) {
        return false;
    }
    *value = parsed;
    return true;
}

// Returns -1 on success, else the exit status.
int ParseOptions(int argc, char** argv, Options* options) {
    static const struct option longs[] = {{"host", required_argument, nullptr, 'H'},
                                          {"port", required_argument, nullptr, 'p'},
                                          {"bind", required_argument, nullptr, 'b'},
                                          {"attach", required_argument, nullptr, 'a'},
                                          {"exact", no_argument, nullptr, 'x'},
                                          {"count", required_argument, nullptr, 'n'},
                                          {"timeout", required_argument, nullptr, 't'},
                                          {"interface", required_argument, nullptr, 'i'},
                                          {"wait", required_argument, nullptr, 'w'},
                                          {"help", no_argument, nullptr, 'h'},
                                          {nullptr, 0, nullptr, 0}};
    int option;
    long number;
    while ((option = getopt_long(argc, argv, "H:p:b:a:xn:t:i:w:h", longs, nullptr)) != -1) {
        switch (option) {
            case 'H':
                options->host = optarg;
                break;
            case 'p':
                if (!ParseNumber(optarg, 1, 65535, &number)) {
                    fprintf(stderr, "vdctl: bad port: %s\n", optarg);
                    return kExitUsage;
                }
                options->port = static_cast<unsigned short>(number);
                break;
            case 'b':
                options->bind = optarg;
                break;
            case 'a':
                options->attach = optarg;
                break;
            case 'x':
                options->exact = true;
                break;
            case 'n':
                // Parsed straight into options->count, which is also a long.
                if (!ParseNumber(optarg, 0, 1000000000, &options->count)) {
                    fprintf(stderr, "vdctl: bad count: %s\n", optarg);
                    return kExitUsage;
                }
                break;
            case 't':
                if (!ParseNumber(optarg, 0, 3600000, &number)) {
                    fprintf(stderr, "vdctl: bad timeout: %s\n", optarg);
                    return kExitUsage;
                }
                options->timeout_ms = static_cast<int>(number);
                break;
            case 'i':
                options->interface = optarg;
                break;
            case 'w':
                if (!ParseNumber(optarg, 0, 3600000, &number)) {
                    fprintf(stderr, "vdctl: bad wait: %s\n", optarg);
                    return kExitUsage;
                }
                options->wait_ms = static_cast<int>(number);
                break;
            case 'h':
                fputs(scg_usage, stdout);
                // Status 0 is returned as it is, since main goes on only for -1.
                return kExitOk;
            default:
                fputs(scg_usage, stderr);
                return kExitUsage;
        }
    }
    for (int i = optind; i < argc; ++i)
        options->requests.emplace_back(argv[i]);
    // --attach with no JSON still sends one request: an empty text carrying the attachment.
    if (!options->attach.empty() && options->requests.empty())
        options->requests.emplace_back();
    return -1;
}

// inet_pton accepts only dotted IPv4 text, so host names are refused; port 0 for the bind address
// lets the kernel pick the local port.
bool FillAddress(const std::string& text, unsigned short port, struct sockaddr_in* address) {
    *address = {};
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    return inet_pton(AF_INET, text.c_str(), &address->sin_addr) == 1;
}

int Connect(const Options& options) {
    struct sockaddr_in remote, local;
    if (!FillAddress(options.host, options.port, &remote)) {
        fprintf(stderr, "vdctl: bad address: %s\n", options.host.c_str());
        return -1;
    }
    if (!options.bind.empty() && !FillAddress(options.bind, 0, &local)) {
        fprintf(stderr, "vdctl: bad bind address: %s\n", options.bind.c_str());
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("vdctl: socket");
        return -1;
    }
    int on = 1;
    // Turns off Nagle's delay so each small request leaves at once; a failure here is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Binding before connect fixes the source address of the connection.
    if (!options.bind.empty() &&
        bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
        perror("vdctl: bind");
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote)) != 0) {
        fprintf(stderr, "vdctl: connect %s:%u: %s\n", options.host.c_str(), options.port,
                strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// kMessage: all bytes read; kQuiet: timeout before the first byte; kClosed: end of stream before
// the first byte; kCut: some bytes, then a timeout or the end.
enum class Received { kMessage, kQuiet, kClosed, kCut };

// Reads exactly size bytes, waiting at most timeout_ms for each piece.
Received ReadExact(int fd, unsigned char* buffer, size_t size, int timeout_ms) {
    size_t got = 0;
    while (got < size) {
        struct pollfd readable = {fd, POLLIN, 0};
        // The limit applies to each wait, so a peer that sends a byte at a time can stretch one
        // read well past timeout_ms.
        int ready = poll(&readable, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return got == 0 ? Received::kQuiet : Received::kCut;
        ssize_t n = recv(fd, buffer + got, size - got, 0);
        // An interrupted recv is retried without counting anything.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return got == 0 ? Received::kClosed : Received::kCut;
        got += static_cast<size_t>(n);
    }
    return Received::kMessage;
}

Received ReadMessage(int fd, int timeout_ms, std::vector<unsigned char>* message) {
    unsigned char prefix[4];
    Received result = ReadExact(fd, prefix, sizeof(prefix), timeout_ms);
    if (result != Received::kMessage)
        return result;
    // Big-endian and counting itself: 00 00 00 07 announces 3 bytes after the prefix.
    const uint32_t length = static_cast<uint32_t>(prefix[0]) << 24 |
                            static_cast<uint32_t>(prefix[1]) << 16 |
                            static_cast<uint32_t>(prefix[2]) << 8 | prefix[3];
    // Same bounds the server keeps: below 4 cannot count the prefix, and above
    // scm_max_size_message is too large. Either case is reported as kCut, so main exits with 3.
    if (length < sizeof(prefix) || length > UtilityTool::StreamServer::scm_max_size_message) {
        fprintf(stderr, "vdctl: bad length prefix %u\n", length);
        return Received::kCut;
    }
    message->resize(length - sizeof(prefix));
    // Prefix 4 means an empty message, returned without another read.
    if (message->empty())
        return Received::kMessage;
    result = ReadExact(fd, message->data(), message->size(), timeout_ms);
    // Once the prefix is consumed, a timeout or close inside the body also counts as cut.
    return result == Received::kMessage ? result : Received::kCut;
}

// Receives the message without its length prefix; text is printed as it is, with a newline added
// only when missing, and an attachment is shown only by its size.
void PrintMessage(const std::vector<unsigned char>& message) {
    CommandMessage::Parts parts;
    if (!CommandMessage::Split(message.data(), message.size(), &parts)) {
        printf("bad command message of %zu bytes\n", message.size());
        return;
    }
    if (parts.length_text > 0) {
        fwrite(parts.text, 1, parts.length_text, stdout);
        if (parts.text[parts.length_text - 1] != '\n')
            putchar('\n');
    }
    if (parts.data)
        printf("attachment %zu bytes\n", parts.size);
}

bool SendRequest(int fd, const std::string& text, const std::string* attachment, bool exact) {
    static const char scg_none[1] = {0};
    // Without an attachment, --exact passes a non-null one-byte array with size 0, so Build gets a
    // data pointer but no bytes; a plain request passes null.
    const void* data = attachment ? attachment->data() : (exact ? scg_none : nullptr);
    const size_t size = attachment ? attachment->size() : 0;
    std::unique_ptr<unsigned char[]> message;
    size_t length = 0;
    if (!CommandMessage::Build(text, data, size, &message, &length)) {
        fprintf(stderr, "vdctl: request too large\n");
        return false;
    }
    ssize_t sent = UtilityTool::StreamServer::Write(fd, message.get(), length);
    // Anything short of the full length counts as a failed send.
    if (sent < 0 || static_cast<size_t>(sent) != length) {
        fprintf(stderr, "vdctl: send failed\n");
        return false;
    }
    return true;
}

// A wire-form name as dotted text ("\x01-\x01-" is "-.-").
std::string Dotted(const char* name) {
    // Each label is a length byte followed by that many bytes, and the name ends at a zero byte:
    // "\x03abc\x02de" gives "abc.de".
    std::string text;
    for (size_t at = 0; name[at] != 0; at += 1 + static_cast<unsigned char>(name[at])) {
        if (!text.empty())
            text += '.';
        text.append(name + at + 1, static_cast<unsigned char>(name[at]));
    }
    return text;
}

// The instance name of a PTR answer for the service, or empty when the message is none.
std::string InstanceOf(const unsigned char* message, size_t length) {
    // The high bit of byte 2 marks a DNS response, so queries and messages shorter than the header
    // give empty.
    if (length < MulticastDNS::scm_size_header || !(message[2] & 0x80))
        return std::string();
    // Big-endian 16-bit counts: questions at bytes 4-5, answers at 6-7.
    const unsigned questions = static_cast<unsigned>(message[4] << 8 | message[5]);
    const unsigned answers = static_cast<unsigned>(message[6] << 8 | message[7]);
    size_t at = MulticastDNS::scm_size_header;
    char name[MulticastDNS::scm_size_name];
    // Questions are skipped: a name, then 4 bytes of type and class.
    for (unsigned i = 0; i < questions; ++i) {
        if (!MulticastDNS::ParseName(message, length, name, &at) || length - at < 4)
            return std::string();
        at += 4;
    }
    for (unsigned i = 0; i < answers; ++i) {
        // Each answer name is followed by 10 fixed bytes, with the type at 0-1 and the data length
        // at 8-9; they are checked to be present before any is read.
        if (!MulticastDNS::ParseName(message, length, name, &at) || length - at < 10)
            return std::string();
        const bool service = strcmp(name, ServiceName()) == 0;
        const unsigned type = static_cast<unsigned>(message[at] << 8 | message[at + 1]);
        const size_t size = static_cast<size_t>(message[at + 8] << 8 | message[at + 9]);
        at += 10;
        // Data that would run past the message ends the parse.
        if (length - at < size)
            return std::string();
        // The data name is parsed from a copy of the offset, so at can still skip exactly size
        // bytes when that answer is not taken.
        size_t data = at;
        // Only the first PTR answer whose owner name equals ServiceName() gives a result; other
        // records are skipped.
        if (service && type == MulticastDNS::scm_type_ptr &&
            MulticastDNS::ParseName(message, length, name, &data))
            return Dotted(name);
        at += size;
    }
    return std::string();
}

// Asks for the service on the chosen interfaces and prints every board that answers; their
// addresses in the order they answered.
std::vector<std::string> Find(const Options& options) {
    std::vector<std::string> found;
    // At most 8 interface addresses are asked on, and later ones are dropped.
    uint32_t locals[8];
    size_t count = 0;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs* it = list; it && count < 8; it = it->ifa_next) {
            // Without --interface, every IPv4 address except those on lo is used; with it, every
            // IPv4 address of that interface.
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET ||
                (options.interface.empty() ? strcmp(it->ifa_name, "lo") == 0
                                           : options.interface != it->ifa_name))
                continue;
            locals[count++] = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
        }
        freeifaddrs(list);
    }
    if (count == 0) {
        fprintf(stderr, "vdctl: no IPv4 interface to ask on%s%s\n",
                options.interface.empty() ? "" : ": ", options.interface.c_str());
        return found;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("vdctl: socket");
        return found;
    }
    // One question from an ephemeral port: boards answer it unicast to this socket.
    std::string question(MulticastDNS::scm_size_header, '\0');
    // Byte 5 sets the question count to 1; the rest of the header stays zero.
    question[5] = 1;
    question.append(ServiceName(), MulticastDNS::NameLength(ServiceName()));
    // Type and class, each a big-endian 16-bit field, follow the name.
    question.append("\x00\x0C\x00\x01", 4);
    const unsigned char ttl = 255;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    struct sockaddr_in group;
    FillAddress(MulticastDNS::scm_ip, MulticastDNS::scm_port, &group);
    for (size_t i = 0; i < count; ++i) {
        struct in_addr out = {};
        out.s_addr = locals[i];
        // Choosing the outgoing interface by its address before each send puts one copy of the
        // question on each chosen interface; a failed send is reported and the others still go.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out));
        if (sendto(fd, question.data(), question.size(), 0,
                   reinterpret_cast<struct sockaddr*>(&group), sizeof(group)) < 0)
            perror("vdctl: sendto");
    }
    // One deadline for the whole collection: each poll waits only for what is left of wait_ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.wait_ms);
    for (;;) {
        const long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        struct pollfd readable = {fd, POLLIN, 0};
        // A poll error ends the search just as a timeout does.
        if (left <= 0 || poll(&readable, 1, static_cast<int>(left)) <= 0)
            break;
        // A datagram over 1500 bytes is truncated, and its records may then fail to parse.
        unsigned char answer[1500];
        struct sockaddr_in from = {};
        socklen_t size = sizeof(from);
        const ssize_t n = recvfrom(fd, answer, sizeof(answer), 0,
                                   reinterpret_cast<struct sockaddr*>(&from), &size);
        if (n <= 0)
            continue;
        const std::string instance = InstanceOf(answer, static_cast<size_t>(n));
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof(address));
        // A board is identified by the sender address, not by the answer's contents, and a second
        // answer from the same address is not printed again.
        if (instance.empty() ||
            std::find(found.begin(), found.end(), address) != found.end())
            continue;
        printf("%s %s\n", address, instance.c_str());
        found.emplace_back(address);
    }
    close(fd);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering lets a reading script see each message as soon as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    int status = ParseOptions(argc, argv, &options);
    if (status >= 0)
        return status;
    // find is recognised only as the first argument; the rest are requests for the first board
    // that answered, on the port from --port.
    if (!options.requests.empty() && options.requests[0] == "find") {
        options.requests.erase(options.requests.begin());
        const std::vector<std::string> boards = Find(options);
        if (boards.empty()) {
            fputs("vdctl: no board answered\n", stderr);
            return kExitConnection;
        }
        if (options.requests.empty())
            return kExitOk;
        options.host = boards[0];
    }

    std::string attachment;
    if (!options.attach.empty()) {
        // The whole file is read as bytes before connecting, so an unreadable file exits with 2
        // without contacting the service.
        std::ifstream file(options.attach, std::ios::binary);
        if (!file) {
            fprintf(stderr, "vdctl: cannot read %s\n", options.attach.c_str());
            return kExitUsage;
        }
        attachment.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    int fd = Connect(options);
    if (fd < 0)
        return kExitConnection;
    for (size_t i = 0; i < options.requests.size(); ++i) {
        const bool last = i + 1 == options.requests.size();
        // Only the last request carries the attachment.
        const std::string* data = (last && !options.attach.empty()) ? &attachment : nullptr;
        if (!SendRequest(fd, options.requests[i], data, options.exact)) {
            close(fd);
            return kExitConnection;
        }
    }

    long received = 0;
    status = kExitOk;
    std::vector<unsigned char> message;
    // A quiet timeout ends the loop with status 0 unless --count asked for more; a close is
    // reported on stderr but leaves the status alone; a cut message sets status 3.
    while (options.count < 0 || received < options.count) {
        Received result = ReadMessage(fd, options.timeout_ms, &message);
        if (result == Received::kMessage) {
            PrintMessage(message);
            ++received;
            continue;
        }
        if (result == Received::kClosed)
            fputs("vdctl: connection closed by the service\n", stderr);
        if (result == Received::kCut) {
            fputs("vdctl: message cut short\n", stderr);
            status = kExitIncomplete;
        }
        break;
    }
    // Fewer messages than --count also gives 3, whatever ended the loop.
    if (options.count >= 0 && received < options.count)
        status = kExitIncomplete;
    close(fd);
    return status;
}
