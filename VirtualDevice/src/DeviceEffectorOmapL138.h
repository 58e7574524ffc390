#pragma once

#include <stddef.h>
#include <stdint.h>

#include "VirtualDevice/src/AdapterFrame.h"
#include "effector_protocol/src/DeviceEffectorOmapL138.h"

// JSON adapter of the effector board: module "OmapL138" at the fixed address 160. Besides the
// request vocabulary and the answers it gives the call service a percent volume control and the
// board's version texts, and applies the board's configuration domain (an optional settings
// header in front of the effector image). On creation it asks the board for its five output gain
// ranges, which the volume control and the start-up need.
class DeviceEffectorOmapL138 : public TevDevice::DeviceEffectorOmapL138 {
public:
    using Model = TevDevice::DeviceEffectorOmapL138;

    // Volume paths of the call service.
    enum VolumeChannel : unsigned char {
        HeadsetMusic = 0,
        HeadsetMicrophone = 1,
        HeadsetEffect = 2,
        BoxMusic = 3,
        BoxMicrophone = 4,
    };

    explicit DeviceEffectorOmapL138(AdapterFrame::Output output = {});
    ~DeviceEffectorOmapL138() override = default;

    static const char* ModuleName();
    // The request vocabulary.
    static const AdapterFrame::CommandTable<Model>& Commands();

    bool DispatchCommand(const char* module, const void* request, const void* data,
                         size_t size) override;
    // Without bit 7 of byte 0 the body is the effector image; with it: byte 0 (bits 0-6 the
    // header version), header length L (big-endian, 4 bytes), the L-byte settings header, image
    // length N (big-endian, 4 bytes), the image. A body shorter than what it states is refused
    // (-9999) before anything is sent.
    TevDevProtocol::ErrorCode UploadConfig(const void* data, size_t length) override;

    // Percent of a volume path to tenths of a decibel along a square-root curve through min
    // (at 50 % on the lower branch starting at min), mid (50 %) and max (100 %); `zero` dB at 0 %.
    // Single precision throughout. A percent above 100 counts as 100.
    static short PercentToDB(signed char percent, signed char zero, signed char min,
                             signed char mid, signed char max);
    // Sets a volume path on the matrix of outputs 0, 1, 2, 5, 6 and (except the headset effect)
    // 3. -9999 for an unknown path or while the board has not reported its range; otherwise the
    // first failing matrix result.
    int SetChannelVolume(VolumeChannel channel, unsigned char percent);

    void NotifySoftwareVersion(const char* version) override;
    void NotifyGetIP(const char* ip) override;
    void NotifyDspVersion(const char* version) override;
    void NotifyDspInputLevel(const unsigned char* levels) override;
    void NotifyDspOutputLevel(const unsigned char* levels) override;
    void NotifyDownloadFile(DownloadStatus status, const void* data, size_t size) override;
    void NotifyUploadFile(DownloadStatus status) const override;
    void NotifyUploadFileResult(DownloadStatus status) const override;
    void NotifyPGA2505Gain(unsigned char gain) override;
    void NotifyOutputGainRange(TevDevice::OmapL138BoardCommand command, signed char min,
                               signed char mid, signed char max) override;
    void NotifyPowerStandbyState(unsigned char state) override;
    void NotifyOpticalInputOption(unsigned char option) override;
    void NotifyGetVersion(Version version, const char* text) override;

private:
    void Send(const Json::Value& message, const void* data = nullptr, size_t size = 0) const;

    const AdapterFrame::Output m_output;
};
