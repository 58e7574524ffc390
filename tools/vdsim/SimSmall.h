#pragma once

// The small modules: the IO DSP inside the "Dirod-Erer_E02" module (channel volumes, mixing
// crosspoints, signal sources, microphone analog volumes, sing mode), and behind the effector
// board the main control board at 162 (panel knobs and keys, light, status) and the wireless
// microphone receiver at 164 (each receiver module's channel and signal strength, pairing). The
// remote control's key presses come from the effector board's address 160.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "SimWire.h"

namespace vdsim {

class SimSmall {
public:
    static constexpr unsigned short kAddressConsole = 162;
    static constexpr unsigned short kAddressMicrophone = 164;
    static constexpr unsigned short kAddressRemote = 160;

    // A message from module `source`: link code and data.
    typedef std::function<void(unsigned short source, unsigned char code, const Bytes& data)> Send;
    typedef std::function<void(const std::string& line)> Log;

    // True for the link codes the IO DSP takes.
    static bool IsIoDspCode(unsigned char code);
    // A frame for the IO DSP of the module at `address`: kept, queries answered.
    void HandleIoDsp(unsigned short address, const Frame& message, const Send& send,
                     const Log& log);
    // A frame for the control board or the microphone receiver; false for another address.
    bool HandleBehindBoard(unsigned short address, const Frame& message, const Send& send,
                           const Log& log);

    // "key ...", "panel ...", "mic ...", "iodsp ..." of the control socket; the answer line.
    std::string Command(const std::vector<std::string>& words, const Send& send);
    static const char* Usage();

private:
    struct IoDsp {
        unsigned char sing = 0, monitor = 0, mic_source = 0;
        unsigned char volume[256] = {};
        unsigned char mixing[256] = {};
        unsigned char mic_volume[2] = {};
    };
    struct Receiver {
        unsigned char channel[3] = {};   // first byte, second byte, flags
        unsigned char strength[2] = {};  // two strength bytes
        unsigned char paired[2] = {};
    };

    std::map<unsigned short, IoDsp> m_iodsp;
    unsigned char m_knob[6] = {50, 50, 50, 50, 50, 50};
    unsigned char m_light[5] = {};  // red, green, blue, mode, value
    unsigned long m_resets = 0, m_photos = 0;
    std::map<unsigned char, Receiver> m_receivers;
};

}  // namespace vdsim
