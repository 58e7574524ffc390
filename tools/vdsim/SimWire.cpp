/*
 * Builds and reads the wire frames: a length byte (frame size minus one), sync bytes 0x55 and
 * 0xAA, a control byte, the payload length, the payload (code, an index when fragmented, data),
 * optional destination and source address fields, and a check byte that makes the XOR of all bytes
 * from the control byte on equal zero. CutStream splits a received byte stream into whole frames,
 * and ParseFrame decodes one of them into a Frame. EncodeMessage splits data into frames no larger
 * than a limit and numbers the fragments through EncodeFrame. The rest are helpers for device
 * descriptions, hex text and system code names.
 */
#include "SimWire.h"

#include <ctype.h>
#include <stdio.h>

namespace vdsim {

namespace {

unsigned char Xor(const unsigned char* bytes, size_t length) {
    unsigned char code = 0;
    for (size_t i = 0; i < length; ++i)
        code ^= bytes[i];
    return code;
}

void PutAddresses(Bytes& frame, const std::vector<unsigned short>& addresses) {
    // The field starts with its size in bytes, two per address, and each address follows
    // big-endian.
    frame.push_back(static_cast<unsigned char>(2 * addresses.size()));
    for (unsigned short a : addresses) {
        frame.push_back(static_cast<unsigned char>(a >> 8));
        frame.push_back(static_cast<unsigned char>(a));
    }
}

}  // namespace

Frame ParseFrame(const unsigned char* b, size_t length) {
    Frame f;
    if (length > 0 && b[0] + 1u <= length)
        length = b[0] + 1u;  // a report's padding is not part of the frame
    f.raw.assign(b, b + length);
    if (length < 6) {
        f.error = "frame too short";
        return f;
    }
    if (b[1] != 0x55 || b[2] != 0xAA) {
        f.error = "bad sync";
        return f;
    }
    f.control = b[3];
    const size_t n = b[4];
    size_t p = 5 + n;
    auto field = [&](std::vector<unsigned short>& out) {
        if (p >= length)
            return false;
        const size_t size = b[p++];
        // An empty field is rejected; an odd trailing byte inside a field is skipped.
        if (size == 0 || p + size > length)
            return false;
        for (size_t k = 0; k + 1 < size; k += 2)
            out.push_back(static_cast<unsigned short>((b[p + k] << 8) | b[p + k + 1]));
        p += size;
        return true;
    };
    if ((f.control & kControlDestination) && !field(f.destinations)) {
        f.error = "bad destination field";
        return f;
    }
    if ((f.control & kControlSource) && !field(f.sources)) {
        f.error = "bad source field";
        return f;
    }
    // After the fields only the check byte may remain.
    if (p + 1 != length) {
        f.error = "length byte disagrees with the fields";
        return f;
    }
    // Including the check byte, the XOR over control through check must be zero.
    if (Xor(b + 3, length - 3) != 0) {
        f.error = "check code";
        return f;
    }
    const size_t header = (f.control & kControlFragment) ? 2 : 1;
    if (n < header) {
        f.error = "payload too short";
        return f;
    }
    f.code = b[5];
    if (header == 2)
        f.index = b[6];
    f.data.assign(b + 5 + header, b + 5 + n);
    f.valid = true;
    return f;
}

std::vector<Bytes> CutStream(Bytes& stream, size_t* skipped) {
    std::vector<Bytes> frames;
    size_t i = 0;
    size_t garbage = 0;
    while (stream.size() >= i + 6) {
        const size_t size = stream[i] + 1u;
        // A start needs the sync bytes after a length byte claiming at least six bytes; otherwise
        // one byte is skipped and counted.
        if (stream[i + 1] != 0x55 || stream[i + 2] != 0xAA || size < 6) {
            ++i;
            ++garbage;
            continue;
        }
        // The partial frame and everything after it stay in the stream for the next call.
        if (stream.size() < i + size)
            break;  // the rest of this frame is still on its way
        // A failed check also skips only one byte, so a real frame starting inside the bad one is
        // still found.
        if (Xor(stream.data() + i + 3, size - 3) != 0) {
            ++i;
            ++garbage;
            continue;
        }
        frames.emplace_back(stream.begin() + static_cast<long>(i),
                            stream.begin() + static_cast<long>(i + size));
        i += size;
    }
    // Only consumed and skipped bytes are removed; fewer than six trailing bytes are left.
    stream.erase(stream.begin(), stream.begin() + static_cast<long>(i));
    if (skipped)
        *skipped = garbage;
    return frames;
}

Bytes EncodeFrame(unsigned char control, const Bytes& payload,
                  const std::vector<unsigned short>& destinations,
                  const std::vector<unsigned short>& sources) {
    // The address flags follow the lists, whatever the caller passed.
    control &= static_cast<unsigned char>(~(kControlDestination | kControlSource));
    if (!destinations.empty())
        control |= kControlDestination;
    if (!sources.empty())
        control |= kControlSource;
    // Built by appending into reserved room: GCC 12 at -O3 misreads an insert after a
    // brace-initialised vector as writing past the initial five bytes (-Warray-bounds).
    Bytes f;
    f.reserve(6 + payload.size() + 2 * (destinations.size() + sources.size()) + 2);
    for (unsigned char byte : {static_cast<unsigned char>(0), static_cast<unsigned char>(0x55),
                               static_cast<unsigned char>(0xAA), control,
                               static_cast<unsigned char>(payload.size())})
        f.push_back(byte);
    f.insert(f.end(), payload.begin(), payload.end());
    if (!destinations.empty())
        PutAddresses(f, destinations);
    if (!sources.empty())
        PutAddresses(f, sources);
    // The check byte is the XOR of the bytes so far, which brings the total XOR to zero.
    f.push_back(Xor(f.data() + 3, f.size() - 3));
    // The length is known only now: one code byte with no addresses gives 7 bytes and a length
    // byte of 6.
    f[0] = static_cast<unsigned char>(f.size() - 1);
    return f;
}

std::vector<Bytes> EncodeMessage(unsigned char control, unsigned char code, const Bytes& data,
                                 unsigned short source,
                                 const std::vector<unsigned short>& destinations, size_t maxFrame,
                                 bool alwaysIndexed) {
    const std::vector<unsigned short> sources = source == kAddressNone
                                                    ? std::vector<unsigned short>()
                                                    : std::vector<unsigned short>{source};
    // Overhead of a fragment: length, sync, control, payload length, code, index, check code,
    // and the address fields.
    size_t overhead = 8;
    // A destination field takes a size byte plus two per address; the single source takes three.
    if (!destinations.empty())
        overhead += 1 + 2 * destinations.size();
    if (!sources.empty())
        overhead += 3;
    // If the limit leaves no room, each fragment still carries one data byte.
    const size_t chunk = maxFrame > overhead ? maxFrame - overhead : 1;
    control &= static_cast<unsigned char>(~kControlFragment);
    std::vector<Bytes> frames;
    // Unfragmented only when the data fits and indexing is not forced.
    if (data.size() <= chunk && !alwaysIndexed) {
        Bytes payload = {code};
        payload.insert(payload.end(), data.begin(), data.end());
        frames.push_back(EncodeFrame(control, payload, destinations, sources));
        return frames;
    }
    // Empty data still gives one fragment. With 100 bytes and a chunk of 40, three frames carry
    // 40, 40 and 20 bytes, with indices 2, 1 and 0.
    const size_t count = data.empty() ? 1 : (data.size() + chunk - 1) / chunk;
    for (size_t k = 0; k < count; ++k) {
        unsigned char c = static_cast<unsigned char>(control | kControlFragment);
        // The first fragment clears the supplement flag; every later one sets it.
        c = k == 0 ? static_cast<unsigned char>(c & ~kControlSupplement)
                   : static_cast<unsigned char>(c | kControlSupplement);
        Bytes payload = {code, static_cast<unsigned char>(count - 1 - k)};
        const size_t from = k * chunk;
        const size_t to = from + chunk < data.size() ? from + chunk : data.size();
        payload.insert(payload.end(), data.begin() + static_cast<long>(from),
                       data.begin() + static_cast<long>(to));
        frames.push_back(EncodeFrame(c, payload, destinations, sources));
    }
    return frames;
}

Bytes DeviceDescription(const std::string& product, const std::string& version,
                        const std::string& date) {
    Bytes d;
    // Each string is followed by a zero byte.
    for (const std::string* s : {&product, &version, &date}) {
        d.insert(d.end(), s->begin(), s->end());
        d.push_back(0);
    }
    return d;
}

std::string Hex(const unsigned char* bytes, size_t length) {
    std::string text;
    text.reserve(length * 3);
    char item[4];
    for (size_t i = 0; i < length; ++i) {
        // Uppercase byte pairs separated by single spaces, with none before the first.
        snprintf(item, sizeof(item), i ? " %02X" : "%02X", bytes[i]);
        text += item;
    }
    return text;
}

bool ParseHex(const std::string& text, Bytes* bytes) {
    bytes->clear();
    int high = -1;
    for (char c : text) {
        // Separators are skipped even between the two digits of a byte, so "A B" gives 0xAB.
        if (isspace(static_cast<unsigned char>(c)) || c == ':' || c == ',')
            continue;
        if (!isxdigit(static_cast<unsigned char>(c)))
            return false;
        const int v = isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            bytes->push_back(static_cast<unsigned char>(high << 4 | v));
            high = -1;
        }
    }
    // Fails on an odd count of digits; bytes were cleared first, so a failure can leave partial
    // bytes behind.
    return high < 0;
}

const char* SystemCodeName(unsigned char code) {
    switch (code) {
        case kCodeHandshake:
            return "Handshake";
        case kCodeQueryDevice:
            return "QueryDevice";
        case kCodeQueryUPID:
            return "QueryUPID";
        case kCodeAddressConflict:
            return "AddressConflict";
        case kCodeAddressAlloc:
            return "AddressAlloc";
        case kCodeTransferError:
            return "TransferError";
        case kCodeSyncTime:
            return "SyncTime";
        case kCodeSetTransPassword:
            return "SetTransPassword";
        case kCodeKeepalive:
            return "Keepalive";
        case kCodeQueryNode:
            return "QueryNode";
        case kCodeQueryDeviceUpdate:
            return "QueryDeviceUpdate";
        default:
            // Any other code gets the generic name.
            return "System";
    }
}

}  // namespace vdsim
