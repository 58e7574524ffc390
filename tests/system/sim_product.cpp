/*
 * Runs this build's virtual_device service and vdsim module simulator as child processes under a
 * temporary sandbox root, and gives tests ways to drive and observe them. Child wraps fork and
 * execve, with argv and the environment built beforehand by Exec. SimulatedProduct owns two Child
 * objects and a watcher thread that copies vdsim's log feed into m_lines under m_lock; its helpers
 * poll files, the kernel's socket table and that feed against deadlines. StartModules must come
 * before the service so the feed sees the whole run, and Stop shuts the feed socket so the watcher
 * can be joined. CallClient, CallRequest and CommandMessage build and carry the byte formats tests
 * send to the service.
 */
#include "sim_product.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

// The parent's environment; Exec copies it so every child inherits it.
extern char** environ;

namespace simsys {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `end`, clamped at 0 for use as a poll() timeout: a passed deadline gives
// 0, a non-blocking check, rather than a negative value, which poll treats as an infinite wait.
int Left(Clock::time_point end) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return ms.count() > 0 ? static_cast<int>(ms.count()) : 0;
}

using std::chrono::milliseconds;

// argv and envp prepared before fork: the child only calls async-signal-safe functions.
struct Exec {
    // args and env own the strings, while argv and envp point into their buffers, so neither
    // string vector may change after construction or the pointers would dangle.
    std::vector<std::string> args, env;
    std::vector<char*> argv, envp;
    // The environment is the inherited one with `extra` appended; both pointer arrays end with the
    // nullptr that execve expects.
    Exec(const std::vector<std::string>& a, const std::vector<std::string>& extra) : args(a) {
        for (char** e = environ; *e; ++e)
            env.push_back(*e);
        env.insert(env.end(), extra.begin(), extra.end());
        for (std::string& s : args)
            argv.push_back(&s[0]);
        argv.push_back(nullptr);
        for (std::string& s : env)
            envp.push_back(&s[0]);
        envp.push_back(nullptr);
    }
};

// In the child: output to `out` and `err`, no input, killed with the test process.
[[noreturn]] void RunChild(const Exec& e, int out, int err) {
    // The child gets SIGKILL when its parent dies, so an aborted test leaves no simulator or
    // service running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // With stdin on /dev/null, a child that reads input gets end of file at once rather than
    // sharing the test's input.
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0)
        dup2(in, 0);
    // A negative descriptor (the output file did not open) leaves the inherited stream in place.
    if (out >= 0)
        dup2(out, 1);
    if (err >= 0)
        dup2(err, 2);
    // execve does no PATH search, so argv[0] must be a full path; 127 marks a failed exec.
    execve(e.argv[0], e.argv.data(), e.envp.data());
    _exit(127);
}

// Reads the kernel's IPv4 TCP table, where addresses appear as hex address:port, and compares only
// the local address and state columns.
bool ListensOn11087() {
    // Sockets of this network namespace; 2B4F is 11087, state 0A is LISTEN.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // The size check keeps compare in range; the table's header line never matches.
        if (local.size() > 5 && local.compare(local.size() - 5, 5, ":2B4F") == 0 && state == "0A")
            return true;
    }
    return false;
}

// Walks back one newline per wanted line. Example: "a\nb\nc" with 2 lines: at 5, then 3, then 1,
// giving "\nb\nc" with its leading newline. A trailing newline counts as one line, and text with
// fewer newlines comes back whole.
std::string Tail(const std::string& text, size_t lines) {
    size_t at = text.size();
    while (lines-- > 0 && at > 0) {
        const size_t nl = text.rfind('\n', at - 1);
        if (nl == std::string::npos) {
            at = 0;
            break;
        }
        at = nl;
    }
    return text.substr(at);
}

}  // namespace

// The test executable's directory (from /proc/self/exe) joined with `name`; if readlink fails,
// `name` comes back alone and execve resolves it against the current directory.
std::string BinaryPath(const std::string& name) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return name;
    const std::string path(self, static_cast<size_t>(n));
    // rfind finds the last slash: /a/b/tests gives /a/b/ followed by name.
    return path.substr(0, path.rfind('/') + 1) + name;
}

double LineTime(const std::string& line) {
    double t = -1;
    // %lf skips the spaces inside the brackets; a line without a leading stamp gives -1.
    if (sscanf(line.c_str(), "[%lf]", &t) != 1)
        return -1;
    return t;
}

std::string CommandMessage(const std::string& json) {
    // The length counts the 4-byte prefix and the 8 header bytes. Example: a 10-byte JSON gives 4
    // + 8 + 10 = 22, sent as 00 00 00 16.
    const uint32_t length = static_cast<uint32_t>(4 + 8 + json.size());
    std::string m;
    for (int shift = 24; shift >= 0; shift -= 8)
        m += static_cast<char>((length >> shift) & 0xFF);  // prefix, big-endian, counts itself
    m.append(4, '\0');                                     // two reserved words
    m.append(4, '\xFF');                                   // text length: all of it
    return m + json;
}

::testing::AssertionResult AddNetwork() {
    // Both ends get addresses in one /24 subnet, so they reach each other directly.
    return vdtest::AddVethPair(kBoardLink, std::string(kBoardAddress) + "/24", kAppLink,
                               std::string(kAppAddress) + "/24");
}

// Writes min, default and max sizes to the namespace's sysctl files. A failed open or write shows
// as a failed flush and stops at that file, so rmem may already be shrunk when wmem fails.
bool ShrinkTcpBuffers() {
    for (const char* name : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        std::ofstream out(name);
        out << "4096 4096 8192\n";
        if (!out.flush())
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Child

bool Child::Start(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                  const std::string& output) {
    Exec e(args, environment);
    // O_CLOEXEC closes this descriptor at exec, while the child's dup2 copies on 1 and 2 lose the
    // flag and stay open.
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t pid = fork();
    if (pid == 0)
        RunChild(e, out, out);
    // The parent's copy is closed whether or not fork worked; the child keeps its own through
    // dup2.
    if (out >= 0)
        close(out);
    // A failed fork leaves m_pid and m_status as they were.
    if (pid < 0)
        return false;
    m_pid = pid;
    // -1 is what Stop reports until a wait collects a real status.
    m_status = -1;
    return true;
}

// Non-blocking. waitpid returns the pid once the child has ended; its status is stored and the
// child reaped, so Stop later just returns it. It returns 0 while the child runs, and -1 on error,
// which also counts as not alive but keeps m_pid.
bool Child::Alive() {
    if (m_pid < 0)
        return false;
    int status;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_status = status;
        m_pid = -1;
        return false;
    }
    return r == 0;
}

// A child already reaped only returns its stored status, so Stop may run twice, as it does through
// ~Child after an explicit Stop.
int Child::Stop() {
    if (m_pid < 0)
        return m_status;
    kill(m_pid, SIGTERM);
    int status = -1;
    // The child gets 10 s to end after SIGTERM, with waitpid polled, before SIGKILL and a blocking
    // wait.
    const bool ended = vdtest::WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                         milliseconds(10000));
    if (!ended) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
    m_status = status;
    return status;
}

// ---------------------------------------------------------------------------------------------
// SimulatedProduct

SimulatedProduct::~SimulatedProduct() {
    // On a failed test, prints the last 60 lines of vdsim's log with its stdout and stderr, then
    // of the service's output, before the sandbox is deleted. The newline that starts each Tail
    // ends its header line.
    if (::testing::Test::HasFailure() && !m_root.empty()) {
        // What the run looked like, for whoever reads the failure.
        printf("---- vdsim log (tail) ----%s\n---- service output (tail) ----%s\n",
               Tail(ReadOutput("vdsim.log") + ReadOutput("vdsim.out"), 60).c_str(),
               Tail(ReadOutput("service.out"), 60).c_str());
    }
    // Stop comes first so no child writes into the tree during removal and the watcher thread is
    // joined; a std::thread still joinable at destruction would terminate the program.
    Stop();
    if (!m_root.empty()) {
        // Removal errors are ignored; a partly removed sandbox does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
}

// Files in the sandbox root itself, such as service.out or vdsim.log, by bare name.
std::string SimulatedProduct::ReadOutput(const std::string& name) {
    return ReadFile("/" + name);
}

// A missing file yields an empty string, because nothing is inserted.
std::string SimulatedProduct::ReadFile(const std::string& productPath) {
    std::ifstream in(m_root + productPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

::testing::AssertionResult SimulatedProduct::StartModules(
    const std::vector<std::string>& vdsimArgs) {
    // mkdtemp replaces the XXXXXX in place, so the array then holds the new directory's name.
    char pattern[] = "/tmp/vdsys.XXXXXX";
    if (!mkdtemp(pattern))
        return ::testing::AssertionFailure() << "mkdtemp: " << strerror(errno);
    m_root = pattern;
    // The product's directories under the root; the root's /tmp holds the call-service sockets
    // (CallServicePath).
    for (const char* dir :
         {"/userdata/vorn/apps/virtual_device", "/userdata/vorn/logs/virtual_device",
          "/userdata/vorn/logs/base_protocol", "/tmp"}) {
        std::error_code error;
        std::filesystem::create_directories(m_root + dir, error);
        if (error)
            return ::testing::AssertionFailure() << "mkdir " << dir << ": " << error.message();
    }

    // write-config puts the sample configuration in place first. It must exit within the deadline,
    // and Stop's raw wait status is 0 only for a normal exit with code 0.
    Child writer;
    if (!writer.Start({BinaryPath("vdsim"), "write-config",
                       m_root + "/userdata/vorn/apps/virtual_device/default.tvcfg"},
                      {}, m_root + "/vdsim.out"))
        return ::testing::AssertionFailure() << "cannot start vdsim write-config";
    if (!vdtest::WaitUntil([&] { return !writer.Alive(); }, milliseconds(kDeadlineMs)) ||
        writer.Stop() != 0)
        return ::testing::AssertionFailure() << "vdsim write-config failed";

    std::vector<std::string> args = {BinaryPath("vdsim"), "--root", m_root,
                                     "--quiet",           "--log",  m_root + "/vdsim.log"};
    args.insert(args.end(), vdsimArgs.begin(), vdsimArgs.end());
    if (!m_vdsim.Start(args, {}, m_root + "/vdsim.out"))
        return ::testing::AssertionFailure() << "cannot start vdsim";

    // The log feed, before the service exists: no frame of the run is missed.
    const std::string control = m_root + "/vdsim.sock";
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", control.c_str());
    // Retries until vdsim has created its socket. A vdsim that exits ends the wait early with
    // m_watch_fd still -1, so the check below fails at once instead of at the deadline.
    const bool connected = vdtest::WaitUntil(
        [&] {
            if (!m_vdsim.Alive())
                return true;
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A failed attempt closes its socket, so retries do not leak descriptors.
            if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0) {
                m_watch_fd = fd;
                return true;
            }
            close(fd);
            return false;
        },
        milliseconds(kDeadlineMs));
    if (!connected || m_watch_fd < 0)
        return ::testing::AssertionFailure() << "vdsim's control socket never came up";
    const char watch[] = "watch\n";
    // Sent without the array's terminating NUL; MSG_NOSIGNAL turns a closed peer into an error
    // return instead of SIGPIPE.
    if (send(m_watch_fd, watch, sizeof(watch) - 1, MSG_NOSIGNAL) != sizeof(watch) - 1)
        return ::testing::AssertionFailure() << "cannot subscribe to vdsim's log";
    // From here on, the watcher thread appends each complete feed line to m_lines.
    m_watcher = std::thread(&SimulatedProduct::Watch, this, m_watch_fd);
    {
        // A feed that closed also ends this wait, and StartModules then succeeds.
        std::unique_lock<std::mutex> lock(m_lock);
        // The feed's first line acknowledges the subscription.
        if (!m_cond.wait_for(lock, std::chrono::milliseconds(kDeadlineMs),
                             [&] { return !m_lines.empty() || m_stopped; }))
            return ::testing::AssertionFailure() << "vdsim's log feed is silent";
    }
    return ::testing::AssertionSuccess();
}

// Concatenates every file of the service's log directory in directory-iterator order, which is
// unspecified; a missing directory gives an empty string, since the error_code overload does not
// throw.
std::string SimulatedProduct::ServiceLog() {
    std::string text;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(
             m_root + "/userdata/vorn/logs/virtual_device", error))
        text += ReadOutput(entry.path().string().substr(m_root.size() + 1));
    return text;
}

::testing::AssertionResult SimulatedProduct::Start(
    const std::vector<std::string>& vdsimArgs,
    const std::function<void(const std::string& root)>& beforeService) {
    ::testing::AssertionResult modules = StartModules(vdsimArgs);
    // A failed step returns at once and leaves processes already started for Stop or the
    // destructor.
    if (!modules)
        return modules;
    // Runs once vdsim and its feed are up, before the service exists.
    if (beforeService)
        beforeService(m_root);
    ::testing::AssertionResult service = StartService();
    if (!service)
        return service;
    // The stored configuration is on its way through the link: a test starts once the module
    // acknowledged its last record, so nothing of the start-up mixes with what the test does.
    if (WaitLine(R"(TX .* \| ack Gain\(174\) src 0x0061 data\[1\] 00)") < 0)
        return ::testing::AssertionFailure() << "the configuration upload never finished";
    // The default modules include the effector board, whose domain ends with an image upload:
    // done when the board has checked it.
    bool default_modules = true;
    // The default module set applies unless some argument is -m or starts with --module; an
    // explicit list still waits when any argument contains the board's identifier. Example: {"-m",
    // "X"} gives false for both, so there is no board wait.
    bool board = false;
    for (const std::string& arg : vdsimArgs) {
        default_modules = default_modules && arg != "-m" && arg.compare(0, 8, "--module") != 0;
        board = board || arg.find("Riredi-RE-000-000") != std::string::npos;
    }
    if ((default_modules || board) && WaitLine("-- board: upload of 60 bytes verified") < 0)
        return ::testing::AssertionFailure() << "the effector board's configuration never finished";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SimulatedProduct::LaunchService() {
    // Set before the start, so Healthy expects a live service from now on; WaitServiceExit clears
    // it.
    m_service_started = true;
    // VD_ROOT points the service at the sandbox; its stdout and stderr are appended to
    // service.out.
    if (!m_service.Start({BinaryPath("virtual_device")}, {"VD_ROOT=" + m_root},
                         m_root + "/service.out"))
        return ::testing::AssertionFailure() << "cannot start virtual_device";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SimulatedProduct::StartService() {
    ::testing::AssertionResult launched = LaunchService();
    if (!launched)
        return launched;
    return WaitCommandService();
}

::testing::AssertionResult SimulatedProduct::WaitCommandService(int ms) {
    // A dying service ends the wait early, so a crash fails in time; the second Alive check tells
    // that outcome from a listener.
    if (!vdtest::WaitUntil([&] { return ListensOn11087() || !m_service.Alive(); },
                           milliseconds(ms)) ||
        !m_service.Alive())
        return ::testing::AssertionFailure() << "the command service never listened";
    return ::testing::AssertionSuccess();
}

// Checks only that something in this namespace listens on the port, not which process.
bool SimulatedProduct::CommandServiceListens() {
    return ListensOn11087();
}

bool SimulatedProduct::WaitServiceLog(const std::string& text, int ms) {
    // Each poll re-reads the whole log directory through ServiceLog.
    return vdtest::WaitUntil([&] { return ServiceLog().find(text) != std::string::npos; },
                             milliseconds(ms));
}

int SimulatedProduct::WaitServiceExit(int ms) {
    if (!vdtest::WaitUntil([&] { return !m_service.Alive(); }, milliseconds(ms)))
        return kStillRunning;
    // Cleared before Stop, so Healthy no longer counts the ended service as a crash.
    m_service_started = false;  // ended as the test expected: no crash
    const int status = m_service.Stop();
    // Example: exit(255) and exit(-1) both read as -1 after the signed char cast.
    return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : kKilled;
}

int SimulatedProduct::SignalService(int signal, int ms) {
    // Without a running service, nothing is signalled.
    if (m_service.Pid() < 0)
        return kStillRunning;
    kill(m_service.Pid(), signal);
    return WaitServiceExit(ms);
}

bool SimulatedProduct::WriteFile(const std::string& productPath, const std::string& bytes) {
    // Creates or truncates the file; its directory must already exist.
    std::ofstream out(m_root + productPath, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out.flush());
}

bool SimulatedProduct::WriteConfig(const std::string& bytes) {
    return WriteFile("/userdata/vorn/apps/virtual_device/default.tvcfg", bytes);
}

// A day with no file gives an empty string through ReadFile; near midnight UTC the date can change
// between a write and this read.
std::string SimulatedProduct::ReadDatedLog(const std::string& directory) {
    // One file per UTC day, named by its date.
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char name[32];
    strftime(name, sizeof(name), "/%Y-%m-%d.log", &utc);
    return ReadFile(directory + name);
}

std::string SimulatedProduct::ServiceOutput() {
    return ReadOutput("service.out");
}

bool SimulatedProduct::WaitServiceOutput(const std::string& text, int ms) {
    return vdtest::WaitUntil([&] { return ServiceOutput().find(text) != std::string::npos; },
                             milliseconds(ms));
}

// Runs on m_watcher. It blocks in recv, keeps a partial last line in `buffer` until its newline
// arrives, and publishes complete lines under m_lock with a notify. At end of stream or on error
// (Stop's shutdown causes one) it sets m_stopped, so no wait keeps blocking.
void SimulatedProduct::Watch(int fd) {
    std::string buffer;
    for (;;) {
        char bytes[8192];
        const ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
        // A signal interrupting recv is retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buffer.append(bytes, static_cast<size_t>(n));
        size_t end;
        // The lock is taken only after recv returns, so waiters are never held while this thread
        // waits for data.
        std::lock_guard<std::mutex> lock(m_lock);
        while ((end = buffer.find('\n')) != std::string::npos) {
            m_lines.push_back(buffer.substr(0, end));
            buffer.erase(0, end + 1);
        }
        m_cond.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopped = true;
    m_cond.notify_all();
}

// Opens a fresh connection per command, apart from the watch connection. It waits at most
// kDeadlineMs in total for the first answer line, which comes back without its newline; otherwise
// it returns an error string.
std::string SimulatedProduct::Ctl(const std::string& command) {
    const std::string control = m_root + "/vdsim.sock";
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", control.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return "error no vdsim";
    }
    const std::string line = command + "\n";
    std::string answer;
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        // One deadline for the whole answer: Left shrinks each poll's timeout as time passes.
        const auto end = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (answer.find('\n') == std::string::npos) {
            struct pollfd readable = {fd, POLLIN, 0};
            if (poll(&readable, 1, Left(end)) <= 0)
                break;
            char bytes[4096];
            const ssize_t n = recv(fd, bytes, sizeof(bytes), 0);
            if (n <= 0)
                break;
            answer.append(bytes, static_cast<size_t>(n));
        }
    }
    close(fd);
    const size_t nl = answer.find('\n');
    // Anything after the first newline is dropped.
    return nl == std::string::npos ? "error no answer" : answer.substr(0, nl);
}

// `scanned` persists across wakeups, so each line meets the regex once. The wait ends at `count`
// matches, at the deadline, or when the feed has closed and all lines that arrived are scanned.
std::vector<size_t> SimulatedProduct::WaitLines(const std::string& pattern, size_t count,
                                                size_t from, int ms) {
    // ECMAScript syntax; an invalid pattern throws std::regex_error.
    const std::regex re(pattern);
    std::vector<size_t> found;
    size_t scanned = from;
    std::unique_lock<std::mutex> lock(m_lock);
    // The predicate runs under m_lock, first before any wait, so lines already collected match at
    // once.
    m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (; scanned < m_lines.size() && found.size() < count; ++scanned)
            if (std::regex_search(m_lines[scanned], re))
                found.push_back(scanned);
        return found.size() >= count || m_stopped;
    });
    return found;
}

size_t SimulatedProduct::CountLines(const std::string& pattern, size_t from) {
    const std::regex re(pattern);
    std::lock_guard<std::mutex> lock(m_lock);
    size_t count = 0;
    for (size_t i = from; i < m_lines.size(); ++i)
        count += std::regex_search(m_lines[i], re) ? 1 : 0;
    return count;
}

// A test can pass the returned index + 1 as the next `from` to wait only for later lines.
long SimulatedProduct::WaitLine(const std::string& pattern, size_t from, int ms) {
    const std::vector<size_t> found = WaitLines(pattern, 1, from, ms);
    return found.empty() ? -1 : static_cast<long>(found[0]);
}

size_t SimulatedProduct::LineCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines.size();
}

std::string SimulatedProduct::Line(size_t index) {
    std::lock_guard<std::mutex> lock(m_lock);
    // An index out of range gives an empty string rather than an error.
    return index < m_lines.size() ? m_lines[index] : std::string();
}

VdctlRun SimulatedProduct::Vdctl(const std::vector<std::string>& args, int ms) {
    return RunTool("vdctl", args, ms);
}

VdctlRun SimulatedProduct::Vdcall(const std::vector<std::string>& args, int ms) {
    // --root goes before the caller's arguments, so the tool works on this sandbox.
    std::vector<std::string> rooted = {"--root", m_root};
    rooted.insert(rooted.end(), args.begin(), args.end());
    return RunTool("vdcall", rooted, ms);
}

// Runs a tool to its end. Stdout goes through a pipe read until end of file or `ms`; stderr is
// appended to vdctl.err, which Healthy scans. The tool then gets 1 s to exit before SIGKILL.
VdctlRun SimulatedProduct::RunTool(const std::string& name, const std::vector<std::string>& args,
                                   int ms) {
    VdctlRun run;
    std::vector<std::string> argv = {BinaryPath(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    Exec e(argv, {});
    int pipe_fds[2];
    // O_CLOEXEC on both ends: the child's dup2 copy of the write end survives as its stdout, and
    // neither original leaks into it. A pipe failure returns status -1 and no lines.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return run;
    // Its complaints go to a file: the test reads only what it printed as messages.
    const int err =
        open((m_root + "/vdctl.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t pid = fork();
    if (pid == 0)
        RunChild(e, pipe_fds[1], err);
    // Closing the parent's write end lets read return 0 once the child's copy closes; otherwise
    // the loop would run until the deadline.
    close(pipe_fds[1]);
    if (err >= 0)
        close(err);
    if (pid < 0) {
        close(pipe_fds[0]);
        return run;
    }
    std::string output;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        struct pollfd readable = {pipe_fds[0], POLLIN, 0};
        // A timeout or poll error ends reading; what was read so far is kept.
        if (poll(&readable, 1, Left(end)) <= 0)
            break;
        char bytes[4096];
        const ssize_t n = read(pipe_fds[0], bytes, sizeof(bytes));
        if (n <= 0)
            break;
        output.append(bytes, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    if (!vdtest::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                           milliseconds(1000))) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(output);
    std::string line;
    // getline drops the newlines; a final line without one is still kept.
    while (std::getline(lines, line))
        run.lines.push_back(line);
    return run;
}

::testing::AssertionResult SimulatedProduct::Healthy() {
    // The service counts only while m_service_started, but vdsim must always be running.
    if (m_service_started && !m_service.Alive())
        return ::testing::AssertionFailure() << "virtual_device is not running";
    if (!m_vdsim.Alive())
        return ::testing::AssertionFailure() << "vdsim is not running";
    // A sanitizer report in any of the three captured files fails the check, showing that file's
    // last 80 lines.
    for (const char* name : {"service.out", "vdsim.out", "vdctl.err"}) {
        const std::string text = ReadOutput(name);
        for (const char* report :
             {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"})
            if (text.find(report) != std::string::npos)
                return ::testing::AssertionFailure() << name << " holds a sanitizer report:\n"
                                                     << Tail(text, 80);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SimulatedProduct::Stop() {
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // Health is checked only while a process still runs, so a second Stop, as from the destructor,
    // succeeds without checks.
    if (m_service.Pid() >= 0 || m_vdsim.Pid() >= 0)
        result = Healthy();
    m_service.Stop();
    m_vdsim.Stop();
    // shutdown makes the watcher's blocking recv return, so join cannot hang; the descriptor is
    // closed only after join, so the thread never reads a closed or reused descriptor.
    if (m_watch_fd >= 0)
        shutdown(m_watch_fd, SHUT_RDWR);
    if (m_watcher.joinable())
        m_watcher.join();
    if (m_watch_fd >= 0)
        close(m_watch_fd);
    m_watch_fd = -1;
    return result;
}

// Removes any socket file already at `path` first, since bind fails on an existing path; a failed
// bind leaves m_fd at -1, which Bound reports.
CallClient::CallClient(const std::string& path) : m_path(path) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = Address(path);
    unlink(path.c_str());
    if (m_fd >= 0 &&
        bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(m_fd);
        m_fd = -1;
    }
}

CallClient::~CallClient() {
    if (m_fd >= 0)
        close(m_fd);
    // The path is unlinked even when binding failed.
    unlink(m_path.c_str());
}

sockaddr_un CallClient::Address(const std::string& path) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // Copying at most size - 1 bytes over a zeroed struct keeps sun_path terminated; a longer path
    // is cut.
    strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return address;
}

bool CallClient::Send(const std::vector<unsigned char>& datagram, const std::string& to) {
    const sockaddr_un address = Address(to);
    // True only when the whole datagram went out; an unbound client returns false.
    return m_fd >= 0 && sendto(m_fd, datagram.data(), datagram.size(), 0,
                               reinterpret_cast<const sockaddr*>(&address),
                               sizeof(address)) == static_cast<ssize_t>(datagram.size());
}

std::vector<unsigned char> CallClient::Receive(int ms) {
    struct pollfd readable = {m_fd, POLLIN, 0};
    // m_fd is tested first, so an unbound client never polls.
    if (m_fd < 0 || poll(&readable, 1, ms) <= 0)
        return {};
    unsigned char buffer[512];
    // MSG_DONTWAIT keeps recv from blocking after poll reported data; a datagram longer than 512
    // bytes is cut to 512.
    const ssize_t length = recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    return length > 0 ? std::vector<unsigned char>(buffer, buffer + length)
                      : std::vector<unsigned char>();
}

// The first 4 header bytes are zero, then `text` little-endian, then the payload. Example: text 5
// gives 00 00 00 00 05 00 00 00.
std::vector<unsigned char> CallRequest(const std::vector<unsigned char>& payload, uint32_t text) {
    std::vector<unsigned char> datagram(8 + payload.size(), 0);
    for (int i = 0; i < 4; ++i)
        datagram[4 + i] = static_cast<unsigned char>(text >> (8 * i));
    for (size_t i = 0; i < payload.size(); ++i)
        datagram[8 + i] = payload[i];
    return datagram;
}

}  // namespace simsys
