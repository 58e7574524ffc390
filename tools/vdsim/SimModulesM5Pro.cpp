// The simulator's M5Pro part: frames of link code 3 to the "Dirod-Erer_E02" module, and the
// answers it sends back.

#include "SimModules.h"

namespace vdsim {

// The note from the module's handler goes to the log under the module's four-digit hex address,
// and every frame it returns is sent back, each as its own message.
void Simulator::HandleM5Pro(Module& m, const Frame& message) {
    std::string note;
    const std::vector<Bytes> answers = m.m5pro.Handle(message.data, &note);
    char who[8];
    // "0x%04X" of a 16-bit address takes six characters plus the terminator, so eight bytes always
    // hold it.
    snprintf(who, sizeof(who), "0x%04X", m.profile.address);
    m_logger(std::string("-- ") + who + " " + note);
    // Sets are not tracked by the service and get no answer; a query gets its M5Pro frames,
    // each as a message of its own.
    for (const Bytes& answer : answers)
        SendM5Pro(m.profile.address, answer, &m.m5pro);
}

void Simulator::SendM5Pro(unsigned short source, Bytes frame, M5ProState* state) {
    // Only frames sent with a module's state pass through Damage, so that state can alter them (as
    // CorruptChecks arranges); payloads from SendM5ProPayload pass a null state and go out as
    // given.
    if (state)
        state->Damage(&frame);
    // Over serial each frame is addressed to the service; otherwise the destination list stays
    // empty and the frames carry no destination field.
    const std::vector<unsigned short> to = m_serial
                                               ? std::vector<unsigned short>{kServiceAddressSerial}
                                               : std::vector<unsigned short>();
    // The last argument forces indexed frames, so even a short answer goes out as a fragment with
    // index 0; the frame size limit depends on serial versus HID.
    for (Bytes& f : EncodeMessage(0, kM5ProLinkCode, frame, source, to,
                                  m_serial ? kMaxFrameSerial : kMaxFrameHid, true))
        Emit(std::move(f));
}

bool Simulator::SendM5ProModule(unsigned short address, unsigned char module, size_t size) {
    Module* m = Find(address);
    if (!m || !m->profile.IsM5Pro())
        return false;
    std::vector<Bytes> answers;
    // A size of zero sends the module's normal answers; if ModuleAnswers gives none, the call ends
    // with false below.
    if (size == 0) {
        answers = m->m5pro.ModuleAnswers(module);
    } else if (module < kM5ProModuleCount && size <= kM5ProMaxData) {
        // A block of another size than the service expects: the block, cut or padded.
        Bytes block = *m->m5pro.Block(module);
        // resize cuts a longer block or pads with zero bytes; for example, a 10-byte block asked
        // at size 16 gets six zero bytes at its end.
        block.resize(size, 0);
        answers.push_back(EncodeM5Pro(kM5ProQuery, module, 16, block));
    }
    // Also reached when the module number or the size is out of range, since nothing was added
    // then.
    if (answers.empty())
        return false;
    for (const Bytes& answer : answers)
        SendM5Pro(address, answer, &m->m5pro);
    return true;
}

bool Simulator::SendM5ProPayload(unsigned short address, const Bytes& payload) {
    Module* m = Find(address);
    if (!m || !m->profile.IsM5Pro())
        return false;
    SendM5Pro(address, payload, nullptr);
    return true;
}

bool Simulator::CorruptM5Pro(unsigned short address, long count) {
    Module* m = Find(address);
    if (!m || !m->profile.IsM5Pro())
        return false;
    m->m5pro.CorruptChecks(count);
    return true;
}

// Null both for an unknown address and for a module that is not M5Pro, which lets M5ProControl
// reject the address before any verb.
const M5ProState* Simulator::M5Pro(unsigned short address) const {
    auto it = m_modules.find(address);
    return it != m_modules.end() && it->second.profile.IsM5Pro() ? &it->second.m5pro : nullptr;
}

}  // namespace vdsim

namespace vdsim {

std::string M5ProControl(Simulator& sim, const std::vector<std::string>& w) {
    static const char usage[] =
        "error m5pro ADDR module M [SIZE] | send HEX | corrupt [N] | block M | value COMMAND";
    // w[0] is the command word, w[1] the address (at most 0xFFFE) and w[2] the verb.
    unsigned long address = 0, a = 0, b = 0;
    if (w.size() < 3 || !ParseNumber(w[1], 0xFFFE, &address))
        return usage;
    const unsigned short at = static_cast<unsigned short>(address);
    if (!sim.M5Pro(at))
        return "error no M5Pro at that address";
    const std::string& verb = w[2];
    // "module M" sends the normal answers; "module M SIZE" needs SIZE from 1 to kM5ProMaxData,
    // since a SIZE of 0 would mean the normal answers.
    if (verb == "module" && (w.size() == 4 || w.size() == 5) && ParseNumber(w[3], 0xFF, &a) &&
        (w.size() == 4 || ParseNumber(w[4], kM5ProMaxData, &b)) && (w.size() == 4 || b > 0))
        return sim.SendM5ProModule(at, static_cast<unsigned char>(a), b) ? "ok"
                                                                         : "error no such module";
    if (verb == "send" && w.size() >= 4) {
        std::string hex;
        // The words after "send" are joined, so the hex may be split by spaces: "01 02" as two
        // words equals "0102".
        for (size_t i = 3; i < w.size(); ++i)
            hex += w[i];
        Bytes payload;
        if (!ParseHex(hex, &payload) || payload.empty() || payload.size() > 255 * 200)
            return usage;
        sim.SendM5ProPayload(at, payload);
        return "ok";
    }
    // Without N one check is damaged; N may be at most 100000.
    if (verb == "corrupt" && w.size() <= 4 && (w.size() == 3 || ParseNumber(w[3], 100000, &a))) {
        sim.CorruptM5Pro(at, w.size() == 3 ? 1 : static_cast<long>(a));
        return "ok";
    }
    if (verb == "block" && w.size() == 4 && ParseNumber(w[3], 0xFF, &a)) {
        // M5Pro(at) was checked to be non-null at the top, so it can be dereferenced here and for
        // "value".
        const Bytes* block = sim.M5Pro(at)->Block(static_cast<unsigned char>(a));
        return block ? "ok " + Hex(*block) : "error no such block";
    }
    if (verb == "value" && w.size() == 4 && ParseNumber(w[3], 0xFF, &a)) {
        uint16_t value = 0;
        return sim.M5Pro(at)->SystemValue(static_cast<unsigned char>(a), &value)
                   ? "ok " + std::to_string(value)
                   : "error no such value";
    }
    return usage;
}

}  // namespace vdsim
