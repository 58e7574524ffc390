// What the effector board sends and what its configuration domain holds, through the board's
// adapter: every code-81 kind (download packets, upload acknowledgements, results, texts,
// levels, setting reports), code 80 and 83 payloads of every length, download and upload
// sequences with their numbers, the configuration body and the mixer archive reader. Packets the
// adapter sends are accepted (so transfers proceed) and its JSON is written out and dropped.
//
// Input: a sequence of steps, each: op byte, length byte, that many bytes (cut at the end).
//   op % 8 == 0: a code-81 packet      1: a code-80 packet      2: a code-83 packet
//           3: the configuration body  4: DownloadFile of the bytes as its name
//           5: UploadFile of the bytes 6: UpdateProgram of the bytes
//           7: Decompress of the bytes
//   op & 0x80: the link's clock moves 31 s first (a stalled upload is abandoned).
//   op & 0x40: packets sent from then on fail to be written (until the next step without it).

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "VirtualDevice/src/DeviceEffectorOmapL138.h"
#include "base_protocol/src/TickCount.h"

namespace {

unsigned long long sg_ticks = 1000000;
unsigned long long Ticks() {
    return sg_ticks;
}

class Board : public ::DeviceEffectorOmapL138 {
public:
    explicit Board(AdapterFrame::Output output) : ::DeviceEffectorOmapL138(std::move(output)) {}
    bool fail = false;
    TevDevProtocol::ErrorCode SendPacket(unsigned char, bool, const void* data, size_t length,
                                         bool) override {
        // Every byte of the packet is read, so a packet laid out past its buffer is caught.
        volatile unsigned char sum = 0;
        for (size_t i = 0; i < length; ++i)
            sum = static_cast<unsigned char>(sum + static_cast<const unsigned char*>(data)[i]);
        return fail ? TevDevProtocol::ErrorNotOpen : TevDevProtocol::Success;
    }
};

int WriteJson(const Json::Value& message, const void* data, size_t size) {
    Json::FastWriter writer;
    volatile size_t length = writer.write(message).size();
    volatile unsigned char last = size > 0 ? static_cast<const unsigned char*>(data)[size - 1] : 0;
    (void)length;
    (void)last;
    return 0;
}

int WriteCall(const void* message, size_t length) {
    volatile unsigned char last = length > 0 ? static_cast<const unsigned char*>(message)[length - 1] : 0;
    (void)last;
    return static_cast<int>(length);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::QuietStdout();
    TevDevProtocol::SetTickSource(Ticks);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    Board board(AdapterFrame::Output{WriteJson, WriteCall});
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t op = input[at];
        size_t length = input[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        // Exactly the step's bytes on the heap, so a read one past them is caught.
        std::vector<uint8_t> bytes(input + at, input + at + length);
        bytes.reserve(1);
        at += length;
        if (op & 0x80)
            sg_ticks += 31000;
        board.fail = (op & 0x40) != 0;
        switch (op % 8) {
            case 0:
            case 1:
            case 2: {
                static const unsigned char codes[] = {81, 80, 83};
                const TevDevProtocol::Base::Command command = {0, codes[op % 8]};
                board.DispatchNotify(command, bytes.data(), bytes.size());
                break;
            }
            case 3:
                board.UploadConfig(bytes.data(), bytes.size());
                break;
            case 4: {
                const std::string name(bytes.begin(), bytes.end());
                board.DownloadFile(name.c_str());
                break;
            }
            case 5:
                board.UploadFile(bytes.data(), bytes.size());
                break;
            case 6:
                board.UpdateProgram(bytes.data(), bytes.size());
                break;
            default: {
                void* text = nullptr;
                size_t text_length = 0;
                if (DeviceEffectorOmapL138::Decompress(bytes.data(), bytes.size(), text,
                                                       text_length) == 0 &&
                    static_cast<const char*>(text)[text_length] != '\0')
                    abort();  // the text is always terminated
                free(text);
                break;
            }
        }
    }
    return 0;
}
