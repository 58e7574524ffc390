#pragma once

// The modules behind the simulated link: what each answers to the service's frames, the faults
// it can be told to commit, and the reports it can send on its own. No I/O: frames go out
// through the sender given at construction, text through the logger.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "SimBp1048.h"
#include "SimOmap.h"
#include "SimM5Pro.h"
#include "SimSmall.h"
#include "SimWire.h"

namespace vdsim {

struct ModuleProfile {
    unsigned short address = 0;
    std::string product;
    std::string version = "V1.0.3";
    std::string date = "2026-01-15";
    // Its device description is one byte without terminators, which the service cannot parse.
    bool garbled = false;

    // A BP1048 keeps parameter blocks; any other module only acknowledges what it gets.
    bool IsBp1048() const { return product.find("1048") != std::string::npos; }
    // The effector board plays its own part (SimOmap).
    bool IsOmap() const { return product == SimOmap::kProduct; }
    // The module that holds the M5Pro mixer (and the IO DSP): it answers M5Pro frames that
    // travel as link command code 3.
    bool IsM5Pro() const { return product == "Dirod-Erer_E02"; }
    // "ADDR:PRODUCT[:VERSION[:DATE]]", ADDR decimal or 0x-hex.
    static bool Parse(const std::string& text, ModuleProfile* profile);
    // The answer to a device query: product, version and date, each NUL-terminated.
    Bytes Description() const;
};

// The product's default set: a master BP1048 at 96, a slave at 97 and the effector board at 160.
std::vector<ModuleProfile> DefaultModules();

// A number in decimal or 0x-hex within [0, maximum].
bool ParseNumber(const std::string& text, unsigned long maximum, unsigned long* value);

struct SimStats {
    unsigned long rx = 0, rx_invalid = 0, tx = 0, dropped = 0, transfer_errors = 0, corrupted = 0,
                  truncated = 0;
};

class Simulator {
public:
    typedef std::function<void(const Bytes& frame)> Sender;
    typedef std::function<void(const std::string& line)> Logger;

    // `serial`: the service has the address 0x0050 on the line and the frames may be 255
    // bytes; replies then carry it as destination. On HID replies carry no destination.
    Simulator(bool serial, Sender sender, Logger logger);

    void AddModule(const ModuleProfile& profile);
    const std::vector<ModuleProfile>& Modules() const { return m_profiles; }
    // Modules ask for their addresses when the service (re)connects, unless disabled.
    void SetAllocOnConnect(bool on) { m_alloc_on_connect = on; }

    // One frame as it came off the transport (a HID report holds one frame and padding).
    void Receive(const unsigned char* bytes, size_t length);
    // The service opened the link.
    void Connected();

    // Faults, each for the next `count` replies or frames.
    void DropReplies(long count);  // -1: every reply until DropReplies(0)
    void TransferErrors(unsigned char code, long count);
    void CorruptFrames(long count);
    void TruncateFrames(long count, size_t keep);  // keep 0: half of each frame

    // Spontaneous frames from module `address`; false when no such module plays that part.
    bool SendReports(unsigned short address, unsigned char channel, long count);
    bool SendStatus(unsigned short address);
    bool SendSupplement(unsigned short address, unsigned char code);
    bool SendAllocRequest(unsigned short address, unsigned short requested);
    bool SendKeepalive(unsigned short address);
    bool SendTransferErrorFrame(unsigned short address, unsigned char code);
    void SendRaw(const Bytes& frame);
    // Spontaneous M5Pro answers: a module's data block (or the system-manager values for
    // module 10), a block of another size (size > 0), or raw code-3 payload bytes.
    bool SendM5ProModule(unsigned short address, unsigned char module, size_t size);
    bool SendM5ProPayload(unsigned short address, const Bytes& payload);
    // The next `count` M5Pro answers of that module leave with a wrong check byte.
    bool CorruptM5Pro(unsigned short address, long count);
    const M5ProState* M5Pro(unsigned short address) const;

    // A module's parameter block, and a word set without any traffic.
    bool Words(unsigned short address, unsigned char channel, std::vector<uint16_t>* words) const;
    bool Poke(unsigned short address, unsigned char channel, unsigned index, uint16_t value);
    const SimStats& Stats() const { return m_stats; }
    // "omap ..." of the control socket, for the effector board.
    std::string OmapCommand(const std::vector<std::string>& words);
    // "key", "panel", "mic" and "iodsp" of the control socket (SimSmall).
    std::string SmallCommand(const std::vector<std::string>& words);

    // "set Echo(137) dst 0x0060 data[3] 02 00 40" and the like.
    static std::string Describe(const Frame& frame, bool fromService);
    static std::string ChannelName(unsigned char code);

private:
    struct Module {
        ModuleProfile profile;
        Bp1048State bp1048;
        SimOmap omap;
        M5ProState m5pro;
    };
    struct Assembly {
        Frame message;
        int next = -1;  // index the next fragment must carry
    };

    Module* Find(unsigned short address);
    void Handle(const Frame& message);
    void HandleSystem(Module& module, const Frame& message);
    void HandleBp1048(Module& module, const Frame& message);
    void HandleM5Pro(Module& module, const Frame& message);
    // SimSmall's parts: the IO DSP of a "Dirod-Erer_E02" module, and the control board and
    // microphone receiver (false when the frame is for neither, or no effector board plays).
    void HandleIoDsp(Module& module, const Frame& message);
    bool HandleSmall(const Frame& message);
    // One M5Pro frame from the module, always as indexed fragments of code 3.
    void SendM5Pro(unsigned short source, Bytes frame, M5ProState* state);
    // The answer to a request: subject to the reply faults.
    void Reply(Module& module, const Frame& request, unsigned char control, const Bytes& data);
    void SendMessage(unsigned short source, unsigned char control, unsigned char code,
                     const Bytes& data);
    void Emit(Bytes frame);

    const bool m_serial;
    Sender m_sender;
    Logger m_logger;
    std::vector<ModuleProfile> m_profiles;
    std::map<unsigned short, Module> m_modules;
    std::map<unsigned short, Assembly> m_assembly;  // by the service's source address
    // Addresses asked for and not yet granted: requested address -> module that asked.
    std::map<unsigned short, unsigned short> m_alloc_pending;
    bool m_alloc_on_connect = true;
    SimSmall m_small;  // the IO DSP, and the control board and receiver behind the board

    long m_drop = 0;  // -1 = every reply
    long m_transfer_errors = 0;
    unsigned char m_transfer_error_code = 'R';
    long m_corrupt = 0;
    long m_truncate = 0;
    size_t m_truncate_keep = 0;
    SimStats m_stats;
};

// The control command "m5pro ADDR ..." (vdsim ctl help lists its forms); the answer line.
std::string M5ProControl(Simulator& sim, const std::vector<std::string>& words);

}  // namespace vdsim
