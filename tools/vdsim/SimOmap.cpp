/*
 * Simulates the effector board. Handle dispatches by link code: system packets give version and
 * address texts, keep settings, serve file downloads and check uploads; board packets give
 * versions and gain ranges and set gain, standby and optical options; panel light packets are only
 * logged. Answers go through Reply under the message's code, while downloaded files and upload
 * verdicts go out through Send as spontaneous system packets. Upload progress is kept across
 * calls: numbered data packets count down, and a final packet numbered zero carries a SHA-256
 * digest. Command works on the same state from the control socket: it loads files, sends level
 * reports, shows state and silences range queries.
 */
#include "SimOmap.h"

#include <stdlib.h>
#include <string.h>

#include "UtilityTool/Sha256.h"

namespace vdsim {

namespace {

// Data bytes per download packet; the three-byte header comes on top.
constexpr size_t kDownloadData = 52;
const char* const kVersions[4] = {"SIM-BOARD-1", "SIM-FPGA-2", "SIM-ARM-3", "SIM-DSP-4"};
// Sample output gain ranges (min, mid, max dB) of box microphone, box music, headset
// microphone, headset music, headset effect.
const signed char kSampleRanges[5][3] = {
    {-60, -20, 6}, {-50, -15, 10}, {-60, -20, 6}, {-50, -15, 10}, {-40, -10, 0}};

// The text sits between a leading byte and one trailing zero byte; "AB" after 1 gives
// {1,'A','B',0}.
Bytes Text(unsigned char first, const std::string& text) {
    Bytes data(text.size() + 2, 0);
    data[0] = first;
    memcpy(data.data() + 1, text.data(), text.size());
    return data;
}

// A setting's key: its first four bytes as hex without spaces.
std::string Key(const Bytes& d) {
    std::string key;
    // Hex gives "01 02 03 04"; the spaces are dropped, giving "01020304", the uppercase form that
    // "omap setting" must use.
    for (const char c : Hex(Bytes(d.begin(), d.begin() + 4)))
        if (c != ' ')
            key += c;
    return key;
}

Bytes Digest(const Bytes& data) {
    Bytes digest(32, 0);
    UtilityTool::Sha256(data.data(), data.size(), digest.data());
    return digest;
}

}  // namespace

// Range 1 to 5 are stored at m_ranges[1] to [5], so the board's range byte indexes the array
// directly and row 0 stays unused.
SimOmap::SimOmap() {
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 3; ++k)
            m_ranges[i + 1][k] = kSampleRanges[i][k];
}

void SimOmap::Handle(const Frame& message, const Reply& reply, const Send& send,
                     const Log& log) {
    switch (message.code) {
        case kCodeSystem:
            HandleSystem(message, reply, send, log);
            return;
        case kCodeBoard:
            HandleBoard(message, reply, log);
            return;
        case kCodeLight:
            if (message.data.size() == 2)
                log("-- board: panel light " + std::to_string(message.data[0]) + " = " +
                    std::to_string(message.data[1]));
            return;  // not tracked: no answer
        default:
            // An unknown code gets an empty answer under its own code.
            reply(Bytes());
            return;
    }
}

void SimOmap::HandleSystem(const Frame& message, const Reply& reply, const Send& send,
                           const Log& log) {
    const Bytes& d = message.data;
    if (d.empty()) {
        reply(Bytes());
        return;
    }
    if (!message.IsSet()) {
        if (d[0] == 1) {
            reply(Text(1, "SIM-OMAP-1.0.0"));
        } else if (d[0] == 2) {
            reply(Text(2, "10.87.0.1"));
        } else if (d[0] == 'A') {
            // A download request is not tracked: the file follows as the board's own packets.
            const char* name = reinterpret_cast<const char*>(d.data() + 1);
            // strnlen stops at the first zero or at the end of the data, so a name without a
            // terminator is still bounded.
            Serve(std::string(name, strnlen(name, d.size() - 1)), send, log);
        } else {
            reply(Bytes());
        }
        return;
    }
    // 'B' and 'C' packets are uploads even as sets; all other sets of five or more bytes are
    // settings.
    if (d[0] == 'B' || d[0] == 'C') {
        HandleUpload(d, reply, send, log);
        return;
    }
    // A setting needs its four-byte header and at least one value byte.
    if (d.size() < 5) {
        reply(Bytes());
        return;
    }
    // A setting: kept by its header, acknowledged with the header (byte 3 cleared, as the
    // board reports a setting).
    m_settings[Key(d)] = Bytes(d.begin() + 4, d.end());
    log("-- board: setting " + Key(d) + " = " +
        Hex(Bytes(d.begin() + 4, d.end())));
    reply(Bytes{d[0], d[1], d[2], 0});
}

void SimOmap::HandleBoard(const Frame& message, const Reply& reply, const Log& log) {
    const Bytes& d = message.data;
    if (d.empty()) {
        reply(Bytes());
        return;
    }
    const unsigned char c = d[0];
    // 0x90 to 0x93 index the four version texts.
    if (c >= 0x90 && c <= 0x93) {
        reply(Text(c, kVersions[c - 0x90]));
        return;
    }
    if (c >= 0x81 && c <= 0x85) {
        if (m_ranges_silent) {
            log("-- board: range query " + std::to_string(c) + " not answered");
            return;
        }
        // Stored signed values go out as raw bytes; for example, -60 becomes 0xC4.
        const signed char* r = m_ranges[c - 0x80];
        reply(Bytes{c, static_cast<unsigned char>(r[0]), static_cast<unsigned char>(r[1]),
                    static_cast<unsigned char>(r[2])});
        return;
    }
    switch (c) {
        case 0x80:
            reply(Bytes{c, m_pga});
            return;
        case 0x86:
            reply(Bytes{c, m_standby});
            return;
        case 0x87:
            reply(Bytes{c, m_optical});
            return;
        default:
            break;
    }
    // Only the setters below update state; every packet that reaches the end, including unknown
    // ones, is echoed back whole as its acknowledgment.
    if (c >= 1 && c <= 5 && d.size() == 4) {
        for (int k = 0; k < 3; ++k)
            m_ranges[c][k] = static_cast<signed char>(d[1 + k]);
        log("-- board: gain range " + std::to_string(c) + " set");
    } else if (c == 0 && d.size() >= 2) {
        m_pga = d[1];
        log("-- board: PGA2505 gain " + std::to_string(m_pga));
    } else if (c == 6 && d.size() >= 2) {
        m_standby = d[1];
        log("-- board: standby " + std::to_string(m_standby));
    } else if (c == 7 && d.size() >= 2) {
        m_optical = d[1];
        log("-- board: optical input " + std::to_string(m_optical));
    } else if (c == 8) {
        log("-- board: power off");
        return;  // not tracked
    }
    reply(d);
}

void SimOmap::HandleUpload(const Bytes& d, const Reply& reply, const Send& send, const Log& log) {
    if (d.size() < 3) {
        reply(Bytes());
        return;
    }
    // Packet number is big-endian in bytes 1 and 2; the data follows from byte 3.
    const unsigned number = static_cast<unsigned>(d[1] << 8 | d[2]);
    const unsigned char kind = d[0];
    if (number != 0) {
        // A packet starts a new upload when its kind differs or none is in progress; m_upload_next
        // is 0 both before any upload and after the last data packet.
        if (m_upload_kind != kind || m_upload_next == 0) {
            // The first packet carries the number of data packets.
            m_upload_kind = kind;
            m_upload.clear();
            m_upload_bad_order = false;
        } else if (number != m_upload_next) {
            m_upload_bad_order = true;
        }
        // Numbers count down: a three-packet upload sends 3, 2, 1, then the final 0.
        m_upload_next = number - 1;
        m_upload.insert(m_upload.end(), d.begin() + 3, d.end());
        reply(Bytes{kind, d[1], d[2]});
        return;
    }
    // The final packet is acknowledged before it is checked; the verdict follows as a separate
    // spontaneous packet.
    reply(Bytes{kind, 0, 0});
    const bool digest_ok =
        d.size() >= 35 && memcmp(Digest(m_upload).data(), d.data() + 3, 32) == 0;
    // The last data packet must have been number 1 (leaving m_upload_next at 0), and its kind must
    // match this final packet.
    const bool order_ok = !m_upload_bad_order && m_upload_kind == kind && m_upload_next == 0;
    ++m_uploads;
    log("-- board: " + std::string(kind == 'B' ? "upload" : "program") + " of " +
        std::to_string(m_upload.size()) + " bytes " +
        (!order_ok ? "out of order" : digest_ok ? "verified" : "with a wrong digest"));
    // For 'B' the 'E' verdict is 0 when verified, 1 for a wrong digest and 2 when out of order;
    // for 'C' the 'D' verdict is 1 only when both checks pass.
    if (kind == 'B')
        send(kCodeSystem, Bytes{'E', 0, 0, 0,
                                static_cast<unsigned char>(!order_ok ? 2 : digest_ok ? 0 : 1)});
    else
        send(kCodeSystem, Bytes{'D', 0, 0, 0, static_cast<unsigned char>(order_ok && digest_ok)});
    // Cleared so the next numbered packet starts a fresh upload.
    m_upload_kind = 0;
    m_upload_next = 0;
}

void SimOmap::Serve(const std::string& name, const Send& send, const Log& log) {
    const auto found = m_files.find(name);
    if (found == m_files.end()) {
        log("-- board: no file \"" + name + "\" to download");
        return;
    }
    const Bytes& file = found->second;
    // Rounds up: a 120-byte file gives 3 packets numbered 3, 2 and 1, carrying 52, 52 and 16
    // bytes.
    const unsigned count = static_cast<unsigned>((file.size() + kDownloadData - 1) / kDownloadData);
    log("-- board: sending \"" + name + "\" in " + std::to_string(count) + " packets");
    // An empty file gives count 0, so only the final digest packet is sent.
    for (unsigned n = count; n >= 1; --n) {
        const size_t at = (count - n) * kDownloadData;
        const size_t size = file.size() - at < kDownloadData ? file.size() - at : kDownloadData;
        Bytes packet = {'A', static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        packet.insert(packet.end(), file.begin() + at, file.begin() + at + size);
        send(kCodeSystem, packet);
    }
    Bytes last = {'A', 0, 0};
    Bytes digest = Digest(file);
    // A file marked broken gets its first digest byte inverted, so the receiver's digest check
    // fails.
    if (m_broken[name])
        digest[0] ^= 0xFF;
    last.insert(last.end(), digest.begin(), digest.end());
    send(kCodeSystem, last);
}

std::string SimOmap::Command(const std::vector<std::string>& w, const Send& send,
                             const Log& log) {
    // w[0] is "omap".
    if (w.size() >= 2 && w[1] == "levels") {
        // Two packets of fixed values: the first has 22 bytes counting 1 to 22, the second 26
        // bytes counting 101 to 126.
        Bytes in = {'1', 0x22, 0, 0};
        Bytes out = {'1', 0x24, 0, 0};
        for (unsigned i = 0; i < 22; ++i)
            in.push_back(static_cast<unsigned char>(i + 1));
        for (unsigned i = 0; i < 26; ++i)
            out.push_back(static_cast<unsigned char>(101 + i));
        send(kCodeSystem, in);
        send(kCodeSystem, out);
        return "ok";
    }
    // omap file NAME HEX|fill:N [broken]
    if (w.size() >= 4 && w.size() <= 5 && w[1] == "file") {
        Bytes data;
        if (w[3].compare(0, 5, "fill:") == 0) {
            // A number that does not parse gives 0 and so an empty file.
            const unsigned long size = strtoul(w[3].c_str() + 5, nullptr, 10);
            if (size > (1u << 20))
                return "error file too large";
            for (unsigned long i = 0; i < size; ++i)
                data.push_back(static_cast<unsigned char>(i * 7 + 3));
        } else if (!ParseHex(w[3], &data)) {
            return "error omap file NAME HEX|fill:N [broken]";
        }
        m_files[w[2]] = data;
        // Reloading a name replaces its data and clears the broken mark unless "broken" is given
        // again.
        m_broken[w[2]] = w.size() == 5 && w[4] == "broken";
        log("-- board: file \"" + w[2] + "\" of " + std::to_string(data.size()) + " bytes");
        return "ok";
    }
    if (w.size() == 2 && w[1] == "state") {
        return "ok settings=" + std::to_string(m_settings.size()) +
               " pga=" + std::to_string(m_pga) + " standby=" + std::to_string(m_standby) +
               " optical=" + std::to_string(m_optical) + " uploads=" + std::to_string(m_uploads);
    }
    // omap ranges silent|answer: range queries go unanswered (a board that does not report its
    // gain ranges), or are answered again.
    if (w.size() == 3 && w[1] == "ranges" && (w[2] == "silent" || w[2] == "answer")) {
        m_ranges_silent = w[2] == "silent";
        return "ok";
    }
    if (w.size() == 3 && w[1] == "setting") {
        const auto found = m_settings.find(w[2]);
        return found == m_settings.end() ? "error no such setting" : "ok " + Hex(found->second);
    }
    return "error omap levels | file NAME HEX|fill:N [broken] | state | setting HEADERHEX | "
           "ranges silent|answer";
}

}  // namespace vdsim
