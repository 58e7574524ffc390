#pragma once

// The simulator's control channel: a Unix stream socket that takes one text command per line
// and answers each with one line ("ok ..." or "error ..."). The command "watch" turns the
// connection into a feed of every log line from then on, so a test or a user can follow the
// traffic and wait for an event instead of sleeping. A watcher that stops reading is dropped
// once its backlog passes kMaxBacklog: the modules never wait for a watcher.

#include <poll.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vdsim {

class SimControl {
public:
    typedef std::function<std::string(const std::string& line)> Handler;
    static constexpr size_t kMaxBacklog = 8 << 20;
    static constexpr size_t kMaxLine = 64 << 10;

    SimControl() = default;
    ~SimControl();
    SimControl(const SimControl&) = delete;
    SimControl& operator=(const SimControl&) = delete;

    bool Listen(const std::string& path, Handler handler);
    void Close();
    const std::string& Path() const { return m_path; }

    // A log line for every watcher.
    void Publish(const std::string& line);

    void PollFds(std::vector<struct pollfd>* fds) const;
    void Service(const std::vector<struct pollfd>& fds);

    // Client side: sends one command and returns the answer line; with "watch", prints every
    // line to `out` until the simulator goes away. False when the simulator cannot be reached.
    static bool Request(const std::string& path, const std::string& command, std::string* answer,
                        const std::function<void(const std::string&)>& out);

private:
    struct Client {
        std::string in;
        std::string out;
        bool watch = false;
    };
    void Drop(int fd);
    void Flush(int fd, Client& client);

    std::string m_path;
    int m_fd_listen = -1;
    Handler m_handler;
    std::map<int, Client> m_clients;
};

}  // namespace vdsim
