/*
 * Simulates three small modules. HandleIoDsp keeps a state per module address, created by that
 * address's first frame; it stores sets and answers queries from that state. HandleBehindBoard
 * serves the control board at 162 (status, reset and photo counters, knob values, light) and the
 * microphone receiver at 164 (per receiver module channel, strength and pairing), and returns
 * false for any other address. Command from the control socket injects remote-control keys, panel
 * keys and knob reports and receiver answers, and reads back the kept values; answers and reports
 * all go out through the Send callback as messages from the module's address.
 */
#include "SimSmall.h"

#include <stdio.h>

#include "SimModules.h"

namespace vdsim {

namespace {

constexpr unsigned char kCodeMicAnalog = 56;
constexpr unsigned char kCodeSing = 58;
constexpr unsigned char kCodeVolume = 96;
constexpr unsigned char kCodeMixing = 97;
constexpr unsigned char kCodeMonitor = 98;
constexpr unsigned char kCodeLevel = 99;
constexpr unsigned char kCodeMicSource = 100;

constexpr unsigned char kCodeStatus = 2;
constexpr unsigned char kCodeReset = 3;
constexpr unsigned char kCodePhoto = 6;
constexpr unsigned char kCodeKnob = 102;
constexpr unsigned char kCodePanelKey = 103;
constexpr unsigned char kCodeLight = 131;

constexpr unsigned char kCodeReceiver = 129;
constexpr unsigned char kCodeRemoteKey = 128;

std::string Num(unsigned value) {
    return std::to_string(value);
}

bool Byte(const std::string& text, unsigned char* out) {
    unsigned long value = 0;
    if (!ParseNumber(text, 0xFF, &value))
        return false;
    *out = static_cast<unsigned char>(value);
    return true;
}

}  // namespace

bool SimSmall::IsIoDspCode(unsigned char code) {
    // The codes in 96 to 100 include the level code 99.
    return code == kCodeMicAnalog || code == kCodeSing || (code >= kCodeVolume && code <= kCodeMicSource);
}

void SimSmall::HandleIoDsp(unsigned short address, const Frame& m, const Send& send,
                           const Log& log) {
    // operator[] creates a zeroed state on an address's first frame, so "iodsp ADDR" in Command
    // only finds addresses that got a frame.
    IoDsp& dsp = m_iodsp[address];
    const Bytes& d = m.data;
    const bool set = m.IsSet();
    std::string note = "-- IO DSP ";
    switch (m.code) {
        case kCodeSing:
            // Anything but a one-byte set is taken as a query.
            if (set && d.size() == 1) {
                dsp.sing = d[0];
                note += "sing mode " + Num(d[0]);
            } else {
                send(address, kCodeSing, {dsp.sing});
                note += "sing mode asked";
            }
            break;
        case kCodeVolume:
            // A one-byte index selects one of 256 kept values, so any channel byte is in range;
            // frames of other shapes are ignored.
            if (set && d.size() == 2) {
                dsp.volume[d[0]] = d[1];
                note += "channel " + Num(d[0]) + " volume " + Num(d[1]);
            } else if (!set && d.size() == 1) {
                send(address, kCodeVolume, {d[0], dsp.volume[d[0]]});
                note += "channel " + Num(d[0]) + " volume asked";
            }
            break;
        case kCodeMixing:
            if (set && d.size() == 2) {
                dsp.mixing[d[0]] = d[1];
                // Cells are numbered output times 12 plus input: cell 27 is input 3, output 2.
                note += "cell " + Num(d[0]) + " (input " + Num(d[0] % 12) + ", output " +
                        Num(d[0] / 12) + ") volume " + Num(d[1]);
            } else if (!set && d.size() == 1) {
                send(address, kCodeMixing, {d[0], dsp.mixing[d[0]]});
                note += "cell " + Num(d[0]) + " asked";
            }
            break;
        case kCodeMonitor:
            if (set && d.size() == 1)
                dsp.monitor = d[0];
            else
                send(address, kCodeMonitor, {dsp.monitor});
            note += "monitor source " + Num(dsp.monitor);
            break;
        case kCodeMicSource:
            if (set && d.size() == 1)
                dsp.mic_source = d[0];
            else
                send(address, kCodeMicSource, {dsp.mic_source});
            note += "mic source " + Num(dsp.mic_source);
            break;
        case kCodeMicAnalog:
            // Only microphones 0 and 1 exist; other frames are dropped, but the bare note is still
            // logged.
            if (d.empty() || d[0] > 1)
                break;
            if (set && d.size() == 2)
                dsp.mic_volume[d[0]] = d[1];
            else
                send(address, kCodeMicAnalog, {d[0], dsp.mic_volume[d[0]]});
            note += "mic " + Num(d[0]) + " analog volume " + Num(dsp.mic_volume[d[0]]);
            break;
        case kCodeLevel:
            if (d.size() == 2) {
                note += "level " + Num(d[0]) + (d[1] ? " listened to" : " no longer listened to");
                // One report carries two channels with fixed values: channel d[0] at 0x40 and
                // d[0]+1 at 0x20.
                if (d[1])  // one report of two channels at once
                    send(address, kCodeLevel, {d[0], 0x40, static_cast<unsigned char>(d[0] + 1), 0x20});
            }
            break;
    }
    // Logged for every code, even when nothing was stored or sent.
    log(note);
}

bool SimSmall::HandleBehindBoard(unsigned short address, const Frame& m, const Send& send,
                                 const Log& log) {
    const Bytes& d = m.data;
    if (address == kAddressConsole) {
        switch (m.code) {
            case kCodeStatus:
                send(address, kCodeStatus, {0});
                log("-- control board status asked");
                return true;
            case kCodeReset:
                // Reset and photo are only counted for "panel state"; they get no answer.
                ++m_resets;
                log("-- control board reset");
                return true;
            case kCodePhoto:
                ++m_photos;
                log("-- control board photo " + std::string(!d.empty() && d[0] ? "on" : "off"));
                return true;
            case kCodeKnob:
                // A query for channel 6 or higher gets no answer but is still logged.
                if (d.size() == 1 && d[0] < 6)
                    send(address, kCodeKnob, {d[0], m_knob[d[0]]});
                log("-- control board knob asked");
                return true;
            case kCodeLight:
                if (d.size() == 5) {
                    for (size_t i = 0; i < 5; ++i)
                        m_light[i] = d[i];
                    char text[96];
                    snprintf(text, sizeof(text), "-- control board light %02X%02X%02X mode %u value %u",
                             d[0], d[1], d[2], d[3], d[4]);
                    log(text);
                }
                return true;
        }
        log("-- control board: code " + Num(m.code) + " not known");
        // Frames to the control board are always taken, even unknown codes.
        return true;
    }
    if (address == kAddressMicrophone) {
        if (m.code != kCodeReceiver || d.size() < 2) {
            log("-- microphone receiver: code " + Num(m.code) + " not known");
            return true;
        }
        // operator[] adds the receiver module on first use, so "mic state" lists every module that
        // was addressed.
        Receiver& r = m_receivers[d[0]];
        if (d[1] == 1) {
            send(address, kCodeReceiver, {d[0], 1, r.channel[0], r.channel[1], r.channel[2]});
            log("-- microphone module " + Num(d[0]) + " channel asked");
        } else if (d[1] == 2) {
            send(address, kCodeReceiver, {d[0], 2, r.strength[0], r.strength[1]});
            log("-- microphone module " + Num(d[0]) + " signal strength asked");
        } else if (d[1] == 3 && d.size() == 4) {
            r.paired[0] = d[2];
            r.paired[1] = d[3];
            log("-- microphone module " + Num(d[0]) + " pairing " + Num(d[2]) + " " + Num(d[3]));
        }
        return true;
    }
    return false;
}

const char* SimSmall::Usage() {
    return "key ACTION KEY CODE              a remote-control key press (from 160)\n"
           "panel key KEY ACTION | knob CH PERCENT   a control board key or knob report (162)\n"
           "mic M channel B0 B1 FLAGS | strength A B   what receiver module M answers (sent now)\n"
           "mic state | panel state | iodsp ADDR volume CH | iodsp ADDR cell C   kept values";
}

// Expects at least one word; w[0] is the command word.
std::string SimSmall::Command(const std::vector<std::string>& w, const Send& send) {
    unsigned char a = 0, b = 0, c = 0, e = 0;
    unsigned long code = 0;
    const std::string& verb = w[0];
    if (verb == "key" && w.size() == 4 && Byte(w[1], &a) && Byte(w[2], &b) &&
        ParseNumber(w[3], 0xFFFF, &code)) {
        // The key code goes first, high byte then low byte, followed by ACTION and KEY.
        send(kAddressRemote, kCodeRemoteKey,
             {static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code), a, b});
        return "ok";
    }
    if (verb == "panel" && w.size() == 4 && w[1] == "key" && Byte(w[2], &a) && Byte(w[3], &b)) {
        send(kAddressConsole, kCodePanelKey, {a, b});
        return "ok";
    }
    if (verb == "panel" && w.size() == 4 && w[1] == "knob" && Byte(w[2], &a) && Byte(w[3], &b)) {
        // Channels of 6 or more are still reported but not kept.
        if (a < 6)
            m_knob[a] = b;
        send(kAddressConsole, kCodeKnob, {a, b});
        return "ok";
    }
    if (verb == "panel" && w.size() == 2 && w[1] == "state") {
        char text[128];
        snprintf(text, sizeof(text), "ok light %02X%02X%02X mode %u value %u resets %lu photos %lu",
                 m_light[0], m_light[1], m_light[2], m_light[3], m_light[4], m_resets, m_photos);
        return text;
    }
    if (verb == "mic" && w.size() == 6 && w[2] == "channel" && Byte(w[1], &a) && Byte(w[3], &b) &&
        Byte(w[4], &c) && Byte(w[5], &e)) {
        Receiver& r = m_receivers[a];
        r.channel[0] = b;
        r.channel[1] = c;
        r.channel[2] = e;
        // The answer is sent at once, as if receiver module M had been queried.
        send(kAddressMicrophone, kCodeReceiver, {a, 1, b, c, e});
        return "ok";
    }
    if (verb == "mic" && w.size() == 5 && w[2] == "strength" && Byte(w[1], &a) && Byte(w[3], &b) &&
        Byte(w[4], &c)) {
        Receiver& r = m_receivers[a];
        r.strength[0] = b;
        r.strength[1] = c;
        send(kAddressMicrophone, kCodeReceiver, {a, 2, b, c});
        return "ok";
    }
    if (verb == "mic" && w.size() == 2 && w[1] == "state") {
        std::string line = "ok";
        for (const auto& entry : m_receivers)
            line += " module " + Num(entry.first) + " paired " + Num(entry.second.paired[0]) + " " +
                    Num(entry.second.paired[1]);
        return line;
    }
    unsigned long address = 0;
    if (verb == "iodsp" && w.size() == 4 && ParseNumber(w[1], 0xFFFE, &address) &&
        Byte(w[3], &a)) {
        const auto found = m_iodsp.find(static_cast<unsigned short>(address));
        if (found == m_iodsp.end())
            return "error nothing set on that IO DSP";
        // Any other word than "volume" or "cell" falls through to the usage line.
        if (w[2] == "volume")
            return "ok " + Num(found->second.volume[a]);
        if (w[2] == "cell")
            return "ok " + Num(found->second.mixing[a]);
    }
    return std::string("error ") + Usage();
}

}  // namespace vdsim
