#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "VirtualDevice/src/DeviceEffectorOmapL138.h"
#include "VirtualDevice/src/LocalSocket.h"

// The call service: other processes on the board drive a few module functions with small binary
// datagrams on "/tmp/tev.virtual_device.caller.service" (power-off, lights, channel volume, the
// microphone receiver, discovery). Key presses and microphone answers go to the default peer
// "/tmp/tev.virtual_device.caller.client"; discovery answers to the client that asked (code 0).
//
// A datagram: two reserved 16-bit words, a 32-bit little-endian text length L (0xFFFFFFFF: no
// payload), L bytes of text that are skipped, then the payload: a 16-bit little-endian message
// code and its arguments. Requests are handled on the socket's reader thread, one at a time, and
// get no direct acknowledgement.
class CallService {
public:
    static constexpr const char* scm_path_service = "/tmp/tev.virtual_device.caller.service";
    static constexpr const char* scm_path_client = "/tmp/tev.virtual_device.caller.client";

    // Header of every datagram.
    static constexpr size_t scm_size_header = 8;
    static constexpr uint32_t scm_no_payload = 0xFFFFFFFF;
    // Results of Write.
    static constexpr int scm_error_no_payload = -2000;
    static constexpr int scm_error_send = -1999;

    // Request codes.
    enum Code : uint16_t {
        CodeQueryDevice = 0,
        CodePowerOff = 102,
        CodeSetLight = 103,
        CodeSetPanelLight = 104,
        CodeSetChannelVolume = 550,
        CodeMicChannel = 2000,
        CodeMicSignalStrength = 2001,
        CodeMicPair = 2002,
    };

    static CallService& Get();

    // Binds the service socket and starts its reader; from then on the application machine's
    // call-service messages (discovery answers, key presses, microphone answers) leave through
    // Write. False when the socket cannot be bound.
    bool Run();
    // Stops taking messages from the machine, wakes and joins the reader, closes the socket and
    // removes its file. Run may be called again afterwards.
    void Close();

    // The socket's receive callback: checks the header and passes the payload on.
    void NotifyRead(const void* data, size_t length, const sockaddr* sender);
    void DispatchCommand(const void* payload, size_t length, const sockaddr* sender);
    // The effector board's volume path; "device null" in the log without the board.
    void SetChannelVolume(DeviceEffectorOmapL138::VolumeChannel channel, unsigned char volume);

    // Sends `payload` behind the header to `address` (a sockaddr_un), or to the default peer
    // when null. 0 when sent whole, -2000 without a payload, -1999 otherwise (logged).
    int Write(const void* payload, size_t length, const sockaddr* address) const;

    const LocalSocket& Socket() const { return m_socket; }

    ~CallService();

private:
    CallService();
    CallService(const CallService&) = delete;
    CallService& operator=(const CallService&) = delete;

    // The application machine's writer: the call service's Write, to a client or the peer.
    static int WriteForMachine(const void* message, size_t length, const sockaddr_un* address);

    LocalSocket m_socket;
};
