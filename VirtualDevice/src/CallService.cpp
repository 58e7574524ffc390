/*
 * Receives request datagrams on a local socket and sends the machine's messages back through it.
 * The socket's reader thread calls NotifyRead, which checks the 8-byte header and skips the text;
 * DispatchCommand then reads the 16-bit code, finds it in a fixed table and runs that entry's
 * handler once enough argument bytes are present. Each handler looks up its device through the
 * MachineDynamic singleton at the time of the call and does nothing when the device is absent. Run
 * hands the machine WriteForMachine as its writer, so outgoing messages reach the singleton's
 * Write, which puts a zeroed header in front of them.
 */
#include "VirtualDevice/src/CallService.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include "UtilityTool/Log4Date/log.h"
#include "VirtualDevice/src/DeviceMainCtlBoard.h"
#include "VirtualDevice/src/DeviceMicrophoneUV2.h"
#include "VirtualDevice/src/MachineDynamic.h"

namespace {

// Little-endian: bytes {0x26, 0x02} give 0x0226 = 550, the channel-volume code.
uint16_t Little16(const unsigned char* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

// Each byte is widened before shifting, so at[3] << 24 is computed in 32 unsigned bits and not in
// int.
uint32_t Little32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// A request: its code, the argument bytes it needs after the code, and what it does with them
// (`args` holds at least that many bytes).
struct Request {
    uint16_t code;
    // The minimum count: DispatchCommand drops a shorter payload, and bytes beyond it are ignored.
    size_t size_args;
    // The handlers are captureless lambdas, which convert to this plain function pointer.
    void (*run)(CallService& service, const unsigned char* args, const sockaddr* sender);
};

MachineDynamic* Machine() {
    return MachineDynamic::Get();
}

// Null when the machine singleton is missing; the shared_ptr keeps the board alive while a handler
// uses it.
std::shared_ptr<DeviceEffectorOmapL138> Effector() {
    MachineDynamic* machine = Machine();
    return machine != nullptr ? machine->GetOmapl138() : nullptr;
}

std::shared_ptr<DeviceMainCtlBoard> Console() {
    MachineDynamic* machine = Machine();
    return machine != nullptr ? machine->GetConsole() : nullptr;
}

// The microphone receiver, or null with "device null" in the log.
std::shared_ptr<DeviceMicrophoneUV2> Microphone() {
    MachineDynamic* machine = Machine();
    std::shared_ptr<DeviceMicrophoneUV2> microphone =
        machine != nullptr ? machine->GetMicU() : nullptr;
    if (!microphone)
        VD_LOG(gp_logger, UtilityTool::Log::WARNING, "device null");
    return microphone;
}

// Searched in order by DispatchCommand, and the first entry with a matching code runs; each code
// appears once here.
const Request sg_requests[] = {
    // The sender becomes the call client and discovery starts; each answer reaches it.
    {CallService::CodeQueryDevice, 0,
     [](CallService&, const unsigned char*, const sockaddr* sender) {
         MachineDynamic* machine = Machine();
         if (machine == nullptr)
             return;
         // The sender is stored before QueryDevices runs, so the answers that discovery produces
         // have this client's address to go to.
         machine->SetAddrCall(reinterpret_cast<const sockaddr_un*>(sender));
         machine->QueryDevices();
     }},
    {CallService::CodePowerOff, 1,
     [](CallService&, const unsigned char* args, const sockaddr*) {
         if (const auto effector = Effector())
             effector->PowerOff(args[0]);
     }},
    {CallService::CodeSetLight, 6,
     [](CallService&, const unsigned char* args, const sockaddr*) {
         // Bytes 0-3 form a little-endian 32-bit value, byte 4 is cast to the light mode, and byte
         // 5 is passed as is.
         if (const auto console = Console())
             console->SetLight(Little32(args),
                               static_cast<TevDevice::DeviceMainCtlBoard::LightMode>(args[4]),
                               args[5]);
     }},
    {CallService::CodeSetPanelLight, 2,
     [](CallService&, const unsigned char* args, const sockaddr*) {
         if (const auto effector = Effector())
             effector->SetPanelLight(static_cast<TevDevice::OmapL138LightCommand>(args[0]),
                                     args[1]);
     }},
    {CallService::CodeSetChannelVolume, 5,
     [](CallService& service, const unsigned char* args, const sockaddr*) {
         // The channel is a 32-bit number: one that does not fit the path byte names no path
         // (instead of its low byte naming another one).
         const uint32_t channel = Little32(args);
         // Bytes 03 00 00 00 give path 3, while 00 01 00 00 (256) gives 0xFF; byte 4 is the
         // volume. The call goes through SetChannelVolume, which logs when the board is absent.
         service.SetChannelVolume(static_cast<DeviceEffectorOmapL138::VolumeChannel>(
                                      channel <= 0xFF ? channel : 0xFF),
                                  args[4]);
     }},
    {CallService::CodeMicChannel, 1,
     [](CallService&, const unsigned char* args, const sockaddr*) {
         // Microphone() has already logged when the receiver is absent.
         if (const auto microphone = Microphone())
             microphone->GetModuleChannel(args[0]);
     }},
    {CallService::CodeMicSignalStrength, 1,
     [](CallService&, const unsigned char* args, const sockaddr*) {
         if (const auto microphone = Microphone())
             microphone->GetModuleSignalStrength(args[0]);
     }},
    {CallService::CodeMicPair, 3,
     [](CallService&, const unsigned char* args, const sockaddr*) {
         // The second and third bytes become booleans, so any non-zero value counts as true.
         if (const auto microphone = Microphone())
             microphone->Pair(args[0], args[1] != 0, args[2] != 0);
     }},
};

// Width of the message code at the start of the payload.
constexpr size_t scg_size_code = 2;

}  // namespace

// A function-local static: it is built on the first call, and its destructor closes the socket at
// program exit.
CallService& CallService::Get() {
    static CallService service;
    return service;
}

// The callback captures this, which stays valid because the only instance is the static one in
// Get.
CallService::CallService()
    : m_socket(scm_path_service, scm_path_client,
               [this](const void* data, size_t length, const sockaddr* sender) {
                   NotifyRead(data, length, sender);
               }) {}

CallService::~CallService() {
    Close();
}

bool CallService::Run() {
    // The machine gets its writer only after the socket is bound, so it never writes through a
    // socket that failed to listen.
    if (!m_socket.Listen())
        return false;
    MachineDynamic::SetCallWriter(&CallService::WriteForMachine);
    return true;
}

void CallService::Close() {
    // The writer is cleared before the socket closes, so the machine stops handing messages in
    // before the descriptor goes away.
    MachineDynamic::SetCallWriter(nullptr);
    m_socket.Close();
}

int CallService::WriteForMachine(const void* message, size_t length, const sockaddr_un* address) {
    // Static, so it fits the machine's plain function-pointer writer; it forwards to the
    // singleton.
    return Get().Write(message, length, reinterpret_cast<const sockaddr*>(address));
}

void CallService::NotifyRead(const void* data, size_t length, const sockaddr* sender) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // Bytes 4-7 must be readable below, so a datagram shorter than the header is dropped.
    if (length < scm_size_header) {
        VD_LOG(gp_logger, UtilityTool::Log::WARNING, "CallService::NotifyRead length error");
        puts("Protocol error");
        return;
    }
    const uint32_t text = Little32(bytes + 4);
    if (text == scm_no_payload)
        return;
    // The text is skipped, but never past the datagram.
    if (text > length - scm_size_header) {
        VD_LOG(gp_logger, UtilityTool::Log::WARNING,
               "CallService::NotifyRead text length %u past the datagram of %zu bytes", text,
               length);
        return;
    }
    // The length was checked against the header above, so the subtractions cannot wrap. A 15-byte
    // datagram with text length 3 gives a 4-byte payload at offset 11.
    DispatchCommand(bytes + scm_size_header + text, length - scm_size_header - text, sender);
}

void CallService::DispatchCommand(const void* payload, size_t length, const sockaddr* sender) {
    const unsigned char* bytes = static_cast<const unsigned char*>(payload);
    // Without two bytes there is no code to look up.
    if (length < scg_size_code) {
        VD_LOG(gp_logger, UtilityTool::Log::WARNING,
               "CallService::DispatchCommand payload of %zu bytes holds no code", length);
        return;
    }
    const uint16_t code = Little16(bytes);
    for (const Request& request : sg_requests) {
        if (request.code != code)
            continue;
        // This cannot wrap because length is at least 2. A 7-byte set-light payload leaves 5
        // argument bytes, fewer than 6, so it is logged and dropped.
        if (length - scg_size_code < request.size_args) {
            VD_LOG(gp_logger, UtilityTool::Log::WARNING,
                   "CallService::DispatchCommand code %u needs %zu argument bytes, got %zu",
                   static_cast<unsigned>(code), request.size_args, length - scg_size_code);
            return;
        }
        request.run(*this, bytes + scg_size_code, sender);
        return;
    }
    // Any other code is not this service's: ignored without a word.
}

void CallService::SetChannelVolume(DeviceEffectorOmapL138::VolumeChannel channel,
                                   unsigned char volume) {
    const std::shared_ptr<DeviceEffectorOmapL138> effector = Effector();
    if (!effector) {
        VD_LOG(gp_logger, UtilityTool::Log::WARNING, "device null");
        return;
    }
    effector->SetChannelVolume(channel, volume);
}

// A null address means the default peer, as set up in the socket's constructor.
int CallService::Write(const void* payload, size_t length, const sockaddr* address) const {
    if (payload == nullptr)
        return scm_error_no_payload;
    // Messages are small (102 bytes at most); a larger one is built on the heap.
    unsigned char local[scm_size_header + 128];
    std::vector<unsigned char> large;
    unsigned char* datagram = local;
    // A 100-byte payload fits the 128-byte local buffer; a 200-byte one uses a 208-byte vector.
    if (length > sizeof(local) - scm_size_header) {
        large.resize(scm_size_header + length);
        datagram = large.data();
    }
    memset(datagram, 0, scm_size_header);  // reserved words and text length 0
    memcpy(datagram + scm_size_header, payload, length);
    const ssize_t sent = m_socket.Write(datagram, scm_size_header + length, address);
    // A datagram sent only in part counts as a failure, reported as EMSGSIZE.
    if (sent < 0 || static_cast<size_t>(sent) != scm_size_header + length) {
        const int error = sent < 0 ? errno : EMSGSIZE;
        VD_LOG(gp_logger, UtilityTool::Log::WARNING, "un socket write failed: %s",
               strerror(error));
        // The logging and strerror calls may change errno, so it is set again before perror reads
        // it.
        errno = error;
        perror("un socket write failed");
        return scm_error_send;
    }
    return 0;
}
