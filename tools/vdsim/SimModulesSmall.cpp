// The simulator's small modules (SimSmall): the IO DSP inside "Dirod-Erer_E02", the control
// board and microphone receiver behind the effector board, and the remote control's keys.

#include "SimModules.h"

namespace vdsim {

void Simulator::HandleIoDsp(Module& m, const Frame& message) {
    m_small.HandleIoDsp(
        m.profile.address, message,
        [this](unsigned short source, unsigned char code, const Bytes& data) {
            SendMessage(source, 0, code, data);
        },
        m_logger);
}

bool Simulator::HandleSmall(const Frame& message) {
    if (message.IsSystem() || message.destinations.size() != 1)
        return false;
    bool board = false;
    for (const auto& entry : m_modules)
        board = board || entry.second.profile.IsOmap();
    if (!board)
        return false;
    return m_small.HandleBehindBoard(
        message.destinations[0], message,
        [this](unsigned short source, unsigned char code, const Bytes& data) {
            SendMessage(source, 0, code, data);
        },
        m_logger);
}

std::string Simulator::SmallCommand(const std::vector<std::string>& words) {
    return m_small.Command(words, [this](unsigned short source, unsigned char code,
                                         const Bytes& data) { SendMessage(source, 0, code, data); });
}

}  // namespace vdsim
