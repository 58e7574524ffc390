// The floor services of bench/service_budget.py: what the least a service could cost between a
// command client and the module link, measured through the same harness as the real service.
//
//   vd_floor floor   one poll loop: every request on TCP becomes one fixed frame on the node,
//                    every report from the node becomes one jsoncpp notification on TCP.
//   vd_floor relay   the floor plus only the work the product requires per report: the
//                    "Decode success" line appended to the dated link log (open, write, close),
//                    the hex dump on standard output, the hand-off to a second thread, and the
//                    notification printed on standard output before it is sent.
//
// The node is "$VD_ROOT/dev/hidraw0" (a SOCK_SEQPACKET socket, one report per packet); the
// client connects to TCP port 11087 (or the port given after the mode, so that the floors can run
// beside the service in one network namespace) and speaks the command protocol (4-byte big-endian total
// length, 4 zero bytes, 4-byte little-endian text length, text). Not installed: a yardstick.

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t scg_size_report = 64;
constexpr size_t scg_size_header = 12;

// The request frame every client message becomes: a get of the echo block (137) of module 0x0060.
const unsigned char scg_frame[] = {0x09, 0x55, 0xAA, 0x04, 0x01, 0x89, 0x02, 0x00, 0x60, 0xEE};

std::string sg_log_dir;
bool sg_relay = false;

int ConnectNode(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        perror("node");
        exit(1);
    }
    return fd;
}

int Listen(unsigned short port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, 4) != 0) {
        perror("listen");
        exit(1);
    }
    return fd;
}

// One jsoncpp notification from a report: the echo block's words in the client's terms, the same
// keys and values the service sends for it.
std::string Notification(const unsigned char* report, size_t length) {
    auto word = [&](size_t i) {  // i-th little-endian word after the marker
        const size_t at = 7 + 2 * i;
        return at + 1 < length ? report[at] | (report[at + 1] << 8) : 0;
    };
    Json::Value value;
    value["module"] = "BP1048_master";
    value["command"] = "NotifyEchoParameters";
    value["channel"] = length > 5 ? report[5] : 0;
    value["enable"] = word(0) != 0;
    value["cutoff_freq"] = word(1);
    value["attenuation"] = word(2) / 32768.0;
    value["delay"] = word(3);
    value["direct"] = word(4) != 0;
    value["max_delay"] = word(5);
    Json::FastWriter writer;
    return writer.write(value);
}

void SendNotification(int client, const std::string& text) {
    if (client < 0)
        return;
    std::vector<unsigned char> message(scg_size_header + text.size());
    const uint32_t total = htonl(static_cast<uint32_t>(message.size()));
    memcpy(message.data(), &total, 4);
    memset(message.data() + 4, 0, 4);
    const uint32_t all = 0xFFFFFFFF;  // the whole body is text
    memcpy(message.data() + 8, &all, 4);
    memcpy(message.data() + scg_size_header, text.data(), text.size());
    if (send(client, message.data(), message.size(), MSG_NOSIGNAL) < 0)
        perror("send");
}

// The required per-report work before the hand-off: the log line and the hex dump.
void LogAndDump(const unsigned char* report, size_t length) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char path[256];
    snprintf(path, sizeof(path), "%s%04d-%02d-%02d.log", sg_log_dir.c_str(), utc.tm_year + 1900,
             utc.tm_mon + 1, utc.tm_mday);
    char line[256];
    const int n = snprintf(line, sizeof(line),
                           "%04d-%02d-%02d %02d:%02d:%02d.%03ld [WARNING][%lu] [%s : %d] "
                           "Decode success\n",
                           utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                           utc.tm_min, utc.tm_sec, static_cast<long>(now.tv_usec / 1000),
                           static_cast<unsigned long>(pthread_self()), __FILE__, __LINE__);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, static_cast<size_t>(n)) < 0)
            perror("log");
        close(fd);
    }
    static const char digits[] = "0123456789ABCDEF";
    char dump[16 + 3 * scg_size_report + scg_size_report / 16 + 2];
    size_t fill = 0;
    memcpy(dump, "Decode success:", 15);
    fill = 15;
    for (size_t i = 0; i < length; ++i) {
        if (i % 16 == 0)
            dump[fill++] = '\n';
        dump[fill++] = digits[report[i] >> 4];
        dump[fill++] = digits[report[i] & 0x0F];
        dump[fill++] = ' ';
    }
    dump[fill++] = '\n';
    fwrite(dump, 1, fill, stdout);
}

// The relay's second thread: turns handed-off reports into notifications.
class Relay {
public:
    void Start() { m_thread = std::thread(&Relay::Run, this); }
    void SetClient(int client) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_client = client;
    }
    void Push(const unsigned char* report, size_t length) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_reports.emplace_back(report, report + length);
        }
        m_cond.notify_one();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_cond.wait(lock, [&] { return !m_reports.empty(); });
            std::vector<unsigned char> report = std::move(m_reports.front());
            m_reports.pop_front();
            const int client = m_client;
            lock.unlock();
            const std::string text = Notification(report.data(), report.size());
            fputs(text.c_str(), stdout);
            SendNotification(client, text);
            lock.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_cond;
    std::deque<std::vector<unsigned char>> m_reports;
    int m_client = -1;
    std::thread m_thread;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (strcmp(argv[1], "floor") != 0 && strcmp(argv[1], "relay") != 0)) {
        fprintf(stderr, "usage: vd_floor floor|relay [port]   (node and log below $VD_ROOT)\n");
        return 2;
    }
    const int port = argc == 3 ? atoi(argv[2]) : 11087;
    sg_relay = strcmp(argv[1], "relay") == 0;
    const char* root = getenv("VD_ROOT");
    const std::string base = root ? root : "";
    sg_log_dir = base + "/userdata/vorn/logs/base_protocol/";
    const int node = ConnectNode(base + "/dev/hidraw0");
    const int listener = Listen(static_cast<unsigned short>(port));
    Relay relay;
    if (sg_relay)
        relay.Start();
    printf("vd_floor %s: ready\n", argv[1]);
    fflush(stdout);

    int client = -1;
    std::vector<unsigned char> stream;  // client bytes not yet cut into messages
    unsigned char packet[1 + scg_size_report] = {};
    memcpy(packet + 1, scg_frame, sizeof(scg_frame));
    for (;;) {
        struct pollfd fds[3] = {{node, POLLIN, 0}, {listener, POLLIN, 0}, {client, POLLIN, 0}};
        if (poll(fds, client >= 0 ? 3 : 2, -1) < 0)
            continue;
        if (fds[0].revents) {
            unsigned char report[512];
            const ssize_t n = recv(node, report, sizeof(report), 0);
            if (n <= 0)
                return 0;  // the module went away: the measurement is over
            if (sg_relay) {
                LogAndDump(report, static_cast<size_t>(n));
                relay.Push(report, static_cast<size_t>(n));
            } else {
                SendNotification(client, Notification(report, static_cast<size_t>(n)));
            }
        }
        if (fds[1].revents) {
            const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0) {
                if (client >= 0)
                    close(client);
                client = accepted;
                int one = 1;
                setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                stream.clear();
                relay.SetClient(client);
            }
        }
        if (client >= 0 && fds[2].revents) {
            unsigned char bytes[4096];
            const ssize_t n = recv(client, bytes, sizeof(bytes), 0);
            if (n <= 0) {
                close(client);
                client = -1;
                relay.SetClient(-1);
                continue;
            }
            stream.insert(stream.end(), bytes, bytes + n);
            size_t at = 0;
            while (stream.size() - at >= 4) {
                uint32_t total;
                memcpy(&total, stream.data() + at, 4);
                total = ntohl(total);
                if (total < 4 || stream.size() - at < total)
                    break;
                at += total;
                if (send(node, packet, sizeof(packet), MSG_NOSIGNAL) < 0)
                    perror("node send");
            }
            stream.erase(stream.begin(), stream.begin() + static_cast<long>(at));
        }
    }
}
