/*
 * Plays the modules on the simulated link. Receive parses each frame from the service, joins
 * indexed fragments per sender, and hands the message to Handle. Handle picks the addressed
 * modules and chooses a handler by system flag and product, or tries the small parts when no
 * module matches. Handlers answer through Reply, which may swallow or replace the answer per the
 * drop and transfer-error counters. SendMessage splits data into frames sized for serial or HID,
 * and Emit may corrupt or truncate each frame before logging it and passing it to the sender. The
 * spontaneous Send* methods take the same SendMessage and Emit path, and the calls share the
 * fragment assembly, pending address grants, fault counters and statistics.
 */
#include "SimModules.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace vdsim {

namespace {

// Indexes the table by the offset from the first supplement code; the null return outside that
// range is what callers use to tell whether a code is a supplement channel at all.
const char* SupplementName(unsigned char code) {
    static const char* const names[] = {"AudioSource", "SingSwitch", "LiveSwitch", "MicMute"};
    if (code >= kBp1048SupplementFirst && code <= kBp1048SupplementLast)
        return names[code - kBp1048SupplementFirst];
    return nullptr;
}

// Always four hex digits after "0x", e.g. 96 gives "0x0060"; an unsigned short never needs more,
// so the 8-byte buffer holds the six characters and the terminator.
std::string Address(unsigned short a) {
    char text[8];
    snprintf(text, sizeof(text), "0x%04X", a);
    return text;
}

// Comma-separated, no trailing comma; an empty list gives an empty string, which Handle logs as
// is.
std::string Addresses(const std::vector<unsigned short>& list) {
    std::string text;
    for (unsigned short a : list)
        text += (text.empty() ? "" : ",") + Address(a);
    return text;
}

// High byte first: 0x0061 becomes {0x00, 0x61}.
Bytes BigEndian16(unsigned short value) {
    return {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

}  // namespace

// Base 0 lets strtoul take decimal, 0x-hex and also leading-zero octal, e.g. "0x61" and "97" both
// give 97. A leading '-' is refused by hand because strtoul would negate and wrap it, and trailing
// characters or overflow fail as well.
bool ParseNumber(const std::string& text, unsigned long maximum, unsigned long* value) {
    if (text.empty() || text[0] == '-')
        return false;
    char* end = nullptr;
    // strtoul sets errno only on failure, so it must be cleared first for the ERANGE test to mean
    // this call.
    errno = 0;
    const unsigned long v = strtoul(text.c_str(), &end, 0);
    if (errno != 0 || !end || *end != '\0' || v > maximum)
        return false;
    *value = v;
    return true;
}

// Splits on every colon, so "96:SIM:" gives three parts and an empty version. Two to four parts
// are allowed, the address is at most 0xFFFE, and the product is 1..31 characters so that its
// terminator fits the 32-byte field.
bool ModuleProfile::Parse(const std::string& text, ModuleProfile* profile) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t colon = text.find(':', from);
        // At the last part colon is npos, and substr(from, npos) takes the rest of the text.
        parts.push_back(text.substr(from, colon == std::string::npos ? colon : colon - from));
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    unsigned long address = 0;
    // The device description's product field is 32 bytes.
    if (parts.size() < 2 || parts.size() > 4 || !ParseNumber(parts[0], 0xFFFE, &address) ||
        parts[1].empty() || parts[1].size() > 31)
        return false;
    // Built in a local so that *profile is written only on success; parts left out keep the
    // struct's default version and date.
    ModuleProfile s;
    s.address = static_cast<unsigned short>(address);
    s.product = parts[1];
    if (parts.size() > 2)
        s.version = parts[2];
    if (parts.size() > 3)
        s.date = parts[3];
    *profile = s;
    return true;
}

// A garbled profile answers a single byte with no terminators instead of the real description.
Bytes ModuleProfile::Description() const {
    return garbled ? Bytes{'x'} : DeviceDescription(product, version, date);
}

// Both BP1048 products contain "1048", which is what IsBp1048 tests; 96 and 97 are 0x0060 and
// 0x0061 on the wire.
std::vector<ModuleProfile> DefaultModules() {
    ModuleProfile master, slave;
    master.address = 96;
    master.product = "SIM-1048-MASTER";
    slave.address = 97;
    slave.product = "SIM-1048-SLAVE";
    ModuleProfile board;
    board.address = SimOmap::kAddress;
    board.product = SimOmap::kProduct;
    return {master, slave, board};
}

Simulator::Simulator(bool serial, Sender sender, Logger logger)
    : m_serial(serial), m_sender(std::move(sender)), m_logger(std::move(logger)) {}

// m_profiles keeps the order and any duplicates for Connected, while m_modules is keyed by
// address. A second profile at the same address replaces the profile but keeps that module's
// BP1048, effector and M5Pro state.
void Simulator::AddModule(const ModuleProfile& profile) {
    m_profiles.push_back(profile);
    m_modules[profile.address].profile = profile;
}

// Points into the map; std::map nodes do not move on later inserts, so the pointer stays usable
// until that module is erased.
Simulator::Module* Simulator::Find(unsigned short address) {
    auto it = m_modules.find(address);
    return it == m_modules.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// Text forms

std::string Simulator::ChannelName(unsigned char code) {
    // Checked in this order: system status, supplement, BP1048 family, else "Command"; the decimal
    // code is always appended, e.g. "Echo(137)".
    std::string name;
    if (code == kBp1048SystemStatus)
        name = "SystemStatus";
    else if (const char* s = SupplementName(code))
        name = s;
    else if (const Bp1048Family* f = FindBp1048Family(code))
        name = f->name;
    else
        name = "Command";
    return name + "(" + std::to_string(code) + ")";
}

std::string Simulator::Describe(const Frame& f, bool fromService) {
    if (!f.valid)
        return "invalid frame: " + f.error;
    std::string text;
    if (f.IsSystem()) {
        char code[8];
        // "(0xNN)" is six characters plus the terminator.
        snprintf(code, sizeof(code), "(0x%02X)", f.code);
        text = std::string("sys ") + SystemCodeName(f.code) + code;
    } else {
        // The service sets and gets; a module answers a set or reports a block.
        const char* kind =
            fromService ? (f.IsSet() ? "set " : "get ") : (f.IsSet() ? "ack " : "report ");
        text = kind + ChannelName(f.code);
    }
    if (f.IsFragment())
        text +=
            std::string(" frag ") + std::to_string(f.index) + (f.IsFirstFragment() ? " first" : "");
    else if (f.IsSupplement())
        text += " supp";
    // The service's broadcasts carry no destination; a module's answers on HID neither.
    if (!f.destinations.empty())
        text += " dst " + Addresses(f.destinations);
    else if (fromService)
        text += " dst all";
    if (!f.sources.empty())
        text += " src " + Addresses(f.sources);
    if (f.IsSystem() && f.code == kCodeQueryDevice && !fromService && !f.data.empty()) {
        // The device description: NUL-separated strings.
        std::string item;
        // Runs one past the end so that a last string without a NUL is still shown. For "AB\0C",
        // "AB" is shown at the NUL and "C" at the end; for "AB\0", nothing more is shown after the
        // NUL.
        for (size_t i = 0; i <= f.data.size(); ++i) {
            if (i < f.data.size() && f.data[i]) {
                item += static_cast<char>(f.data[i]);
                continue;
            }
            if (i < f.data.size() || !item.empty())
                text += " \"" + item + "\"";
            item.clear();
        }
    } else if (!f.data.empty() && f.code == kM5ProLinkCode && !f.IsSystem() &&
               (!f.IsFragment() || f.IsFirstFragment()) && f.data.size() >= 2 &&
               f.data[0] == 0xFC && f.data[1] == 0xC4) {
        // The M5Pro's own frame begins here (a long one continues in later fragments).
        text += " data[" + std::to_string(f.data.size()) + "] " + DescribeM5Pro(f.data);
    } else if (!f.data.empty()) {
        text += " data[" + std::to_string(f.data.size()) + "]";
        // At most 24 bytes are printed, and " ..." marks that more were received.
        const size_t shown = std::min<size_t>(f.data.size(), 24);
        text += " " + Hex(f.data.data(), shown) + (shown < f.data.size() ? " ..." : "");
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Receiving

void Simulator::Connected() {
    // Each profile asks for its own address, so SendAllocRequest records nothing as pending here.
    if (!m_alloc_on_connect)
        return;
    for (const ModuleProfile& s : m_profiles)
        SendAllocRequest(s.address, s.address);
}

// Every frame counts in rx, invalid ones too, and each is logged as coming from the service before
// any check.
void Simulator::Receive(const unsigned char* bytes, size_t length) {
    Frame f = ParseFrame(bytes, length);
    ++m_stats.rx;
    m_logger("RX " + Hex(f.raw) + " | " + Describe(f, true));
    if (!f.valid) {
        ++m_stats.rx_invalid;
        return;
    }
    if (!f.IsFragment()) {
        Handle(f);
        return;
    }
    // Fragments of one message come from one sender, indices counting down to 0.
    const unsigned short from = f.sources.empty() ? kAddressNone : f.sources[0];
    auto it = m_assembly.find(from);
    // A first fragment restarts assembly; leftovers from the same sender mean its previous message
    // never reached index 0 and are discarded.
    if (f.IsFirstFragment()) {
        if (it != m_assembly.end())
            m_logger("-- previous message from the service lost a fragment");
        Assembly& a = m_assembly[from];
        a.message = f;
        // Clearing the fragment and supplement bits makes the joined message look like one
        // unfragmented frame to Handle and Describe.
        a.message.control &= static_cast<unsigned char>(~(kControlFragment | kControlSupplement));
        a.message.index = -1;
        // Indices count down: a first fragment with index 2 expects 1 and then 0. A first fragment
        // with index 0 completes at once below.
        a.next = f.index - 1;
    } else if (it == m_assembly.end() || it->second.next != f.index) {
        m_logger("-- fragment " + std::to_string(f.index) + " out of order, message dropped");
        if (it != m_assembly.end())
            m_assembly.erase(it);
        return;
    } else {
        it->second.message.data.insert(it->second.message.data.end(), f.data.begin(), f.data.end());
        it->second.next = f.index - 1;
    }
    // Only the fragment with index 0 ends a message.
    if (f.index != 0)
        return;
    // Copied out before erase, which destroys the stored frame.
    Frame message = m_assembly[from].message;
    m_assembly.erase(from);
    m_logger("-- message of " + std::to_string(message.data.size()) + " bytes reassembled");
    Handle(message);
}

void Simulator::Handle(const Frame& message) {
    std::vector<Module*> targets;
    // No destinations means a broadcast to every module; otherwise only listed addresses are
    // targets, in address order.
    for (auto& entry : m_modules) {
        const auto& d = message.destinations;
        if (d.empty() || std::find(d.begin(), d.end(), entry.first) != d.end())
            targets.push_back(&entry.second);
    }
    // With no addressed module, the SimSmall parts (control board, microphone receiver) get the
    // message first.
    if (targets.empty() && HandleSmall(message))
        return;
    if (targets.empty()) {
        // The grant of an address that a module asked for goes to that address.
        auto asked = message.destinations.size() == 1 && message.IsSystem() &&
                             message.code == kCodeAddressAlloc
                         ? m_alloc_pending.find(message.destinations[0])
                         : m_alloc_pending.end();
        if (asked != m_alloc_pending.end()) {
            m_logger("-- " + Address(asked->second) + " granted address " + Address(asked->first));
            m_alloc_pending.erase(asked);
            return;
        }
        m_logger("-- no module here at " + Addresses(message.destinations));
        return;
    }
    // System frames go to HandleSystem whatever the product. M5Pro modules only take code 3 and IO
    // DSP codes; any other message is acknowledged with its own control and no data.
    for (Module* m : targets) {
        if (message.IsSystem())
            HandleSystem(*m, message);
        else if (m->profile.IsBp1048())
            HandleBp1048(*m, message);
        else if (m->profile.IsOmap())
            m->omap.Handle(
                message, [this, m, &message](const Bytes& data) {
                    // The effector board's answers go through Reply, so reply faults apply; only
                    // the set bit of the request's control is kept.
                    Reply(*m, message, static_cast<unsigned char>(message.control & kControlSet),
                          data);
                },
                [this, m](unsigned char code, const Bytes& data) {
                    // Spontaneous effector-board messages skip Reply and its faults.
                    SendMessage(m->profile.address, 0, code, data);
                },
                m_logger);
        else if (m->profile.IsM5Pro() && message.code == kM5ProLinkCode)
            HandleM5Pro(*m, message);
        else if (m->profile.IsM5Pro() && SimSmall::IsIoDspCode(message.code))
            HandleIoDsp(*m, message);
        else
            Reply(*m, message, message.control, Bytes());
    }
}

void Simulator::HandleSystem(Module& m, const Frame& message) {
    const unsigned short address = m.profile.address;
    const unsigned char control = kControlSystem;
    switch (message.code) {
        case kCodeQueryDevice:
            Reply(m, message, control, m.profile.Description());
            return;
        case kCodeQueryDeviceUpdate: {
            // Twelve zero bytes, the address big-endian in bytes 10 and 11 (0x0060 gives 00 60),
            // then the device description.
            Bytes data(12, 0);
            data[10] = static_cast<unsigned char>(address >> 8);
            data[11] = static_cast<unsigned char>(address);
            const Bytes d = m.profile.Description();
            data.insert(data.end(), d.begin(), d.end());
            Reply(m, message, control, data);
            return;
        }
        case kCodeHandshake:
        case kCodeKeepalive:
            // Handshake and keepalive both answer the module's own address, two bytes big-endian.
            Reply(m, message, control, BigEndian16(address));
            return;
        case kCodeQueryUPID: {
            // Ten fixed bytes, five letters and five zeros, then the address, twelve bytes in all.
            Bytes upid = {'V', 'D', 'S', 'I', 'M', 0, 0, 0, 0, 0};
            const Bytes a = BigEndian16(address);
            upid.insert(upid.end(), a.begin(), a.end());
            Reply(m, message, control, upid);
            return;
        }
        case kCodeSetTransPassword:
            Reply(m, message, control, Bytes{0});  // accepted
            return;
        case kCodeQueryNode:
            // Only the low byte of the address, e.g. 0x0061 answers 0x61.
            Reply(m, message, control, Bytes{static_cast<unsigned char>(address)});
            return;
        case kCodeAddressAlloc:
            // A grant to the module itself clears any pending request keyed by its own address. A
            // single zero byte means granted; anything else is logged as refused, and no answer
            // goes back.
            m_alloc_pending.erase(address);
            m_logger("-- " + Address(address) +
                     (message.data.size() == 1 && message.data[0] == 0 ? " address granted"
                                                                       : " address refused"));
            return;
        case kCodeAddressConflict:
            m_logger("-- " + Address(address) + " told of an address conflict");
            return;
        case kCodeSyncTime:
            return;  // a module only sets its clock
        default:
            Reply(m, message, control, Bytes());
            return;
    }
}

// Answers keep only the set and supplement bits of the request's control.
void Simulator::HandleBp1048(Module& m, const Frame& message) {
    const unsigned char code = message.code;
    const unsigned char control =
        static_cast<unsigned char>(message.control & (kControlSet | kControlSupplement));
    if (message.IsSupplement() && SupplementName(code)) {
        // A supplement set applies only with exactly one data byte; the answer carries the value
        // as it stands after the set.
        if (message.IsSet() && message.data.size() == 1)
            m.bp1048.SetSupplement(code, message.data[0]);
        Reply(m, message, control, Bytes{m.bp1048.Supplement(code)});
        return;
    }
    if (code == kBp1048SystemStatus && !message.IsSet()) {
        Reply(m, message, control, m.bp1048.Status());
        return;
    }
    if (!FindBp1048Family(code)) {
        Reply(m, message, control, Bytes());
        return;
    }
    if (!message.IsSet()) {
        Reply(m, message, control, m.bp1048.Report(code));
        return;
    }
    const std::string who = Address(m.profile.address) + " " + ChannelName(code);
    // A first byte equal to the block marker makes the rest a whole block image; the answer is 0
    // when accepted and 1 when refused.
    if (!message.data.empty() && message.data[0] == kBp1048BlockMarker) {
        // A whole block is tracked by the service: it waits for this acknowledgement.
        const Bytes image(message.data.begin() + 1, message.data.end());
        const std::string refused = m.bp1048.ApplyBlock(code, image);
        m_logger("-- " + who + (refused.empty() ? " block set" : " block refused: " + refused));
        Reply(m, message, control, Bytes{static_cast<unsigned char>(refused.empty() ? 0 : 1)});
        return;
    }
    // A single parameter is not tracked: no answer.
    const std::string refused = m.bp1048.ApplyParameter(code, message.data);
    m_logger("-- " + who +
             (refused.empty() ? " parameter " + std::to_string(message.data[0]) + " set"
                              : " parameter refused: " + refused));
}

// ---------------------------------------------------------------------------------------------
// Sending

void Simulator::Reply(Module& m, const Frame& request, unsigned char control, const Bytes& data) {
    // Only a frame to one module is tracked by the service, so only its answer can be the
    // subject of a transfer error.
    if (m_transfer_errors != 0 && request.destinations.size() == 1) {
        // A negative counter means every reply and is never decremented; a positive one counts
        // down. This fault is checked before dropping, and its frame still passes through Emit's
        // corrupt and truncate faults.
        if (m_transfer_errors > 0)
            --m_transfer_errors;
        ++m_stats.transfer_errors;
        m_logger("-- answering " + ChannelName(request.code) + " with transfer error '" +
                 std::string(1, static_cast<char>(m_transfer_error_code)) + "'");
        SendTransferErrorFrame(m.profile.address, m_transfer_error_code);
        return;
    }
    // Broadcast requests can still be dropped, even though they never get transfer errors.
    if (m_drop != 0) {
        if (m_drop > 0)
            --m_drop;
        ++m_stats.dropped;
        m_logger("-- reply of " + Address(m.profile.address) + " dropped");
        return;
    }
    SendMessage(m.profile.address, control, request.code, data);
}

void Simulator::SendMessage(unsigned short source, unsigned char control, unsigned char code,
                            const Bytes& data) {
    // On serial every frame carries the service's address as destination; on HID none.
    // EncodeMessage may split the data into several frames, each emitted on its own.
    const std::vector<unsigned short> to = m_serial
                                               ? std::vector<unsigned short>{kServiceAddressSerial}
                                               : std::vector<unsigned short>();
    for (Bytes& frame :
         EncodeMessage(control, code, data, source, to, m_serial ? kMaxFrameSerial : kMaxFrameHid))
        Emit(std::move(frame));
}

void Simulator::Emit(Bytes frame) {
    std::string fault;
    // At most one fault per frame: corruption wins over truncation, and both counters act only
    // while positive, so a negative count does nothing here.
    if (m_corrupt > 0 && !frame.empty()) {
        --m_corrupt;
        ++m_stats.corrupted;
        // Flips bits in the last byte, the check code, leaving the length intact.
        frame.back() ^= 0x5A;
        fault = " [check code corrupted]";
    } else if (m_truncate > 0 && frame.size() > 1) {
        --m_truncate;
        ++m_stats.truncated;
        // Keep 0 means half; any keep is clamped to size - 1 so at least one byte goes. A 10-byte
        // frame keeps 5 by default and 9 when told to keep 20.
        size_t keep = m_truncate_keep ? m_truncate_keep : frame.size() / 2;
        if (keep >= frame.size())
            keep = frame.size() - 1;
        fault = " [truncated to " + std::to_string(keep) + " of " + std::to_string(frame.size()) +
                " bytes]";
        frame.resize(keep);
    }
    ++m_stats.tx;
    // A clean frame is parsed again to describe what actually left; a faulted one is logged by its
    // fault text instead.
    m_logger("TX " + Hex(frame) + " | " +
             (fault.empty() ? Describe(ParseFrame(frame.data(), frame.size()), false)
                            : fault.substr(1)));
    m_sender(frame);
}

// Each setter replaces the pending count; 0 cancels the fault.
void Simulator::DropReplies(long count) {
    m_drop = count;
}

void Simulator::TransferErrors(unsigned char code, long count) {
    m_transfer_error_code = code;
    m_transfer_errors = count;
}

void Simulator::CorruptFrames(long count) {
    m_corrupt = count;
}

void Simulator::TruncateFrames(long count, size_t keep) {
    m_truncate = count;
    m_truncate_keep = keep;
}

bool Simulator::SendReports(unsigned short address, unsigned char channel, long count) {
    Module* m = Find(address);
    if (!m || !m->profile.IsBp1048() || !FindBp1048Family(channel))
        return false;
    // A count of zero or less sends nothing, yet still returns true.
    for (long i = 0; i < count; ++i)
        SendMessage(address, 0, channel, m->bp1048.Report(channel));
    return true;
}

bool Simulator::SendStatus(unsigned short address) {
    Module* m = Find(address);
    if (!m || !m->profile.IsBp1048())
        return false;
    SendMessage(address, 0, kBp1048SystemStatus, m->bp1048.Status());
    return true;
}

bool Simulator::SendSupplement(unsigned short address, unsigned char code) {
    Module* m = Find(address);
    if (!m || !m->profile.IsBp1048() || !SupplementName(code))
        return false;
    // Sent with the supplement bit, as the answer to a supplement request would be.
    SendMessage(address, kControlSupplement, code, Bytes{m->bp1048.Supplement(code)});
    return true;
}

bool Simulator::SendAllocRequest(unsigned short address, unsigned short requested) {
    if (!Find(address))
        return false;
    // Only a request for another address is remembered, so that Handle can recognise the service's
    // grant sent to the requested address, where no module lives.
    if (requested != address)
        m_alloc_pending[requested] = address;
    SendMessage(address, kControlSystem, kCodeAddressAlloc, BigEndian16(requested));
    return true;
}

bool Simulator::SendKeepalive(unsigned short address) {
    if (!Find(address))
        return false;
    SendMessage(address, kControlSystem, kCodeKeepalive, BigEndian16(address));
    return true;
}

bool Simulator::SendTransferErrorFrame(unsigned short address, unsigned char code) {
    if (!Find(address))
        return false;
    // Goes straight to SendMessage, so reply drops do not touch it, but Emit's faults do.
    SendMessage(address, kControlSystem, kCodeTransferError, Bytes{code});
    return true;
}

std::string Simulator::OmapCommand(const std::vector<std::string>& words) {
    // The first effector board in address order takes the command; any others are never reached.
    for (auto& entry : m_modules) {
        Module& m = entry.second;
        if (!m.profile.IsOmap())
            continue;
        return m.omap.Command(
            words,
            [this, &m](unsigned char code, const Bytes& data) {
                SendMessage(m.profile.address, 0, code, data);
            },
            m_logger);
    }
    return "error no effector board is simulated";
}

void Simulator::SendRaw(const Bytes& frame) {
    // Through Emit, so raw frames count in tx and are subject to corruption and truncation.
    Emit(frame);
}

bool Simulator::Words(unsigned short address, unsigned char channel,
                      std::vector<uint16_t>* words) const {
    // A const lookup, since Find is non-const; false for an unknown address, a non-BP1048 module
    // or a channel the state refuses.
    auto it = m_modules.find(address);
    return it != m_modules.end() && it->second.profile.IsBp1048() &&
           it->second.bp1048.Words(channel, words);
}

bool Simulator::Poke(unsigned short address, unsigned char channel, unsigned index,
                     uint16_t value) {
    Module* m = Find(address);
    return m && m->profile.IsBp1048() && m->bp1048.Poke(channel, index, value);
}

}  // namespace vdsim
