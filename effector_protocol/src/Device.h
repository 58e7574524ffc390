#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "base_protocol/src/Protocol.h"

namespace TevDevice {

// Abstract base of every module model: one object per module (or module function) found on the
// device link. It holds the module's link address, tells its class, turns typed operations of the
// subclass into link writes to that address, and receives the frames that the machine routes to it.
//
// Concurrency: DispatchNotify, the decoders and the hooks run on the link's receive thread; typed
// operations run on the thread of the client request. The base holds no lock: Write relies on the
// link's own lock. The machine keeps a model alive for as long as any thread may still call into it
// (see MachineDynamic), so a model never has to guard against its own deletion.
class Device {
public:
    // Module kinds; also the class field of a module's function list and the device class of a
    // configuration-file domain.
    enum DeviceClass : int32_t {
        Other = 0,  // main control board, microphone receiver, remote control
        EffectorOmapL138 = 1,
        M5Pro = 2,
        IoDsp = 3,
        BP1048Master = 4,
        BP1048Slave = 5,
    };

    // One byte, sent to the module unchanged.
    enum Switch : unsigned char {
        Off = 0,
        On = 1,
    };

    // Equaliser filter shape; one byte, sent to the module unchanged.
    enum FilterType : unsigned char {
        Peaking = 0,
        LowShelf = 1,
        HighShelf = 2,
        LowPass = 3,
        HighPass = 4,
    };

    // Progress (0..100 percent; 0 with the end of a transfer means success) or failure of a file
    // transfer between the service and a module.
    enum DownloadStatus : int32_t {
        DownloadFailed = -4,
        DownloadResultCode3 = -5,
        DownloadResultCode2 = -6,
        UpdateRejected = -7,
        DownloadOutOfSequence = -8,
        DownloadSequenceBroken = -9,
        DownloadChecksumError = -10,
    };

    explicit Device(unsigned short address) : address(address) {}
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Virtual operations, in declaration order.
    virtual ~Device() = default;
    virtual DeviceClass GetClass() const = 0;
    // A non-system frame addressed to this module (or to no particular address); true when
    // consumed, so the machine offers it to nobody else.
    virtual bool DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                                size_t length) = 0;
    // A JSON request (`request` is a const Json::Value*) with its optional binary attachment;
    // true when this device handled it. Only the adapters override it.
    virtual bool DispatchCommand(const char* module, const void* request, const void* data,
                                 size_t size);
    // Writes this device's configuration into an open file.
    virtual TevDevProtocol::ErrorCode DownloadConfig(FILE* file);
    // Applies one configuration-file domain body to the module.
    virtual TevDevProtocol::ErrorCode UploadConfig(const void* data, size_t length);
    // The module's function identifiers; no model has any.
    virtual const std::vector<unsigned short>* GetVectorFunction() const;

    unsigned short GetAddress() const { return address; }

    // Sends `command` with `data` to this device's address (an address group of exactly this one
    // address). `set` becomes the flag Set, `fragment` the flag Fragment; `acknowledged` asks the
    // port engine to track the frame until the module answers. The link copies the payload.
    TevDevProtocol::ErrorCode Write(unsigned char command, bool set, const void* data,
                                    size_t length, bool acknowledged, bool fragment) const;

protected:
    // Write with explicit command flags, for models whose commands carry further flags
    // (the BP1048 supplement commands set Supplement).
    TevDevProtocol::ErrorCode WriteCommand(const TevDevProtocol::Base::Command& command,
                                           const void* data, size_t length,
                                           bool acknowledged) const;

private:
    const unsigned short address;
    std::vector<unsigned short> functions;  // left empty: no model fills it
};

}  // namespace TevDevice
