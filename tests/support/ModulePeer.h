#pragma once

// The module side of the device link, for the in-process tests of the link and the models (the
// service binary is tested against vdsim, tests/system/sim_product.h): it lays out a sandbox root
// (VD_ROOT) with the sysfs entry of the HID module and its hidraw node (a Unix SOCK_SEQPACKET
// socket, one report per packet), or a pty behind "/dev/ttyUSB0". It accepts the service's
// connection, decodes every frame the service sends, answers device queries for the modules it
// plays, and sends frames back: single frames, fragmented messages, transfer errors,
// address-allocation requests and keep-alive answers.

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base_protocol/src/Protocol.h"

// A temporary root for the product's fixed paths. VD_ROOT points at it for the scope's life;
// the link's log directory exists inside it.
class LinkSandbox {
public:
    LinkSandbox();
    ~LinkSandbox();
    LinkSandbox(const LinkSandbox&) = delete;
    LinkSandbox& operator=(const LinkSandbox&) = delete;

    const std::string& Root() const { return m_root; }
    // The product path inside the sandbox.
    std::string Path(const std::string& productPath) const { return m_root + productPath; }
    // Creates a directory and its parents; true when it exists afterwards.
    static bool MakeDirectories(const std::string& path);

private:
    std::string m_root;
    std::string m_previous;
    bool m_had_previous = false;
};

// One frame as the module sees it.
struct ModuleFrame {
    std::vector<unsigned char> packet;  // as it came off the transport (HID: 65-byte packet)
    std::vector<unsigned char> raw;     // the frame alone, from its length byte to its check code
    bool valid = false;                 // sync, lengths and check code verified
    unsigned char control = 0;
    unsigned char code = 0;
    int index = -1;  // fragment index, -1 for an unfragmented frame
    std::vector<unsigned char> data;
    std::vector<unsigned short> destinations;
    std::vector<unsigned short> sources;
    unsigned long long tick = 0;  // link time (GetTickCount64) when it arrived

    bool IsSystem() const { return control & TevDevProtocol::Base::ControlSystem; }
    bool IsSet() const { return control & TevDevProtocol::Base::ControlSet; }
};

class ModulePeer {
public:
    enum Transport { HID, Serial };
    typedef std::vector<unsigned char> Bytes;
    typedef std::function<void(const ModuleFrame&, ModulePeer&)> Responder;

    static constexpr unsigned short scm_vendor = 0x0483;
    static constexpr unsigned short scm_product = 0x5762;
    static constexpr size_t scm_size_report = 64;
    // Default deadline of the waits: generous, so a loaded machine does not fail a test.
    static constexpr int scm_deadline_ms = 10000;

    // `root` is the sandbox root (LinkSandbox::Root()).
    ModulePeer(Transport transport, const std::string& root);
    ~ModulePeer();
    ModulePeer(const ModulePeer&) = delete;
    ModulePeer& operator=(const ModulePeer&) = delete;

    // HID: creates the sysfs entry "0003:0483:5762.0001" naming hidrawN and the listening node
    // "/dev/hidrawN". Serial: the pty and the "/dev/ttyUSB0" link exist from construction.
    bool Plug(int hidraw = 0);
    // HID: drops the connection and removes the node and the sysfs entry, like an unplugged
    // module.
    void Unplug();
    bool WaitConnected(int ms = scm_deadline_ms);
    // Connections accepted since construction (a reopen after a replug makes a new one).
    size_t CountConnections();

    // Frames received from the service.
    bool WaitFrames(size_t count, int ms = scm_deadline_ms);
    // Waits for a frame that `match` accepts, among all received so far and those to come.
    bool WaitFrame(const std::function<bool(const ModuleFrame&)>& match, int ms = scm_deadline_ms);
    std::vector<ModuleFrame> Frames();
    size_t CountFrames();
    void ClearFrames();

    // Module-side encoder: a frame with the given control flags, payload and address fields.
    static Bytes EncodeFrame(unsigned char control, const Bytes& payload,
                             const std::vector<unsigned short>& destinations,
                             const std::vector<unsigned short>& sources);
    // A message frame from `source`: {command} with data, or a fragment when index >= 0.
    static Bytes MessageFrame(unsigned short source, const TevDevProtocol::Base::Command& command,
                              const Bytes& data, int index = -1, bool notFirst = false);
    // Frames of a message cut into fragments of `chunk` data bytes, as a module sends them.
    static std::vector<Bytes> FragmentFrames(unsigned short source,
                                             const TevDevProtocol::Base::Command& command,
                                             const Bytes& data, size_t chunk);
    // A device description: three NUL-terminated strings.
    static Bytes DeviceDescription(const std::string& product, const std::string& version,
                                   const std::string& date);

    // Sending to the service. HID: SendBytes sends one packet as it is, SendFrame one 64-byte
    // report (zero padded). Serial: both write the bytes to the line.
    bool SendBytes(const Bytes& bytes);
    bool SendFrame(const Bytes& frame);
    bool SendMessage(unsigned short source, const TevDevProtocol::Base::Command& command,
                     const Bytes& data);
    bool SendFragmented(unsigned short source, const TevDevProtocol::Base::Command& command,
                        const Bytes& data, size_t chunk);
    bool SendTransferError(unsigned short source, unsigned char code);
    bool SendAddressAllocRequest(unsigned short source, unsigned short requested);
    bool SendKeepaliveAnswer(unsigned short address);
    bool SendDeviceAnswer(unsigned short address, const std::string& product,
                          const std::string& version, const std::string& date, bool update = false);

    // Modules played by the peer: each answers device queries (0xA1, and 0xE1 with a 12-byte
    // prefix) addressed to it or to every module.
    void AddModule(unsigned short address, const std::string& product, const std::string& version,
                   const std::string& date);
    // Called on the peer's thread for every frame received, after the built-in answers.
    void SetResponder(Responder responder);

private:
    struct Module {
        std::string product, version, date;
    };

    void Run();
    void Receive(const unsigned char* bytes, size_t length);
    void Handle(ModuleFrame frame);
    void AnswerQueries(const ModuleFrame& frame);
    static ModuleFrame Parse(const unsigned char* frame, size_t length);
    void Wake();
    void CloseConnection();

    const Transport m_transport;
    const std::string m_root;
    std::string m_node;   // HID socket node
    std::string m_sysfs;  // HID sysfs entry
    int m_fd_listen = -1;
    int m_fd_conn = -1;
    int m_fd_master = -1;
    int m_fd_slave = -1;
    int m_pipe[2] = {-1, -1};
    bool m_running = true;
    size_t m_connections = 0;
    Bytes m_stream;  // serial bytes not yet cut into frames

    std::mutex m_lock;  // guards the descriptors and everything below
    std::condition_variable m_cond;
    std::vector<ModuleFrame> m_frames;
    std::map<unsigned short, Module> m_modules;
    Responder m_responder;
    std::thread m_thread;
};
