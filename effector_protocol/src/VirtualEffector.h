#pragma once

#include <stddef.h>
#include <stdint.h>

#include "effector_protocol/src/Device.h"

namespace TevDevice {

// The operations every effector setting of one kind takes (source, value), and the compandor
// families (function code). Declared once here, implemented by the effector model and bound to
// request names by its adapter.
//   X(name, value type)
#define TEV_EFFECTOR_SOURCE_SETTERS(X)                                                    \
    X(SetAnalogGain, signed char)                                                         \
    X(SetDigitalGain, float)                                                              \
    X(SetMute, Switch)                                                                    \
    X(SetLowCutSwitch, Switch)                                                            \
    X(SetLowCutFreqPoint, unsigned short)                                                 \
    X(SetEQSwitch, Switch)                                                                \
    X(SetDelaySwitch, Switch)                                                             \
    X(SetLimiterSwitch, Switch)                                                           \
    X(SetLimiterLevel, float)                                                             \
    X(SetAudioOutputSwitch, Switch)                                                       \
    X(SetPhaseReversalSwitch, Switch)

// Settings of one equaliser band of a source: X(name, value type).
#define TEV_EFFECTOR_BAND_SETTERS(X) \
    X(SetEQBandSwitch, Switch)       \
    X(SetEQBandFilterType, FilterType) \
    X(SetEQBandBoost, float)         \
    X(SetEQBandFreq, unsigned short) \
    X(SetEQBandQFactor, float)

// Settings without a source (the global target): X(name, value type).
#define TEV_EFFECTOR_GLOBAL_SETTERS(X)           \
    X(SetSPDIFMonitorGain, float)                \
    X(SetSPDIFMonitorLine, SPDIFLine)            \
    X(SetReverberatorSwitch, Switch)             \
    X(SetReverberatorModel, ReverbModel)         \
    X(SetReverberatorPreDelay, unsigned char)    \
    X(SetReverberatorTime, unsigned short)       \
    X(SetExciterSwitch, Switch)                  \
    X(SaveExciterCoefficientModule, unsigned char) \
    X(ActivateExciterCoefficientModule, unsigned char)

// Compandor families: X(family, function code). Each family has the seven operations
// Set<family>Switch, Set<family>Gain, Set<family>Attack, Set<family>Release, Set<family>Curve,
// Save<family>CurveModule and Activate<family>CurveModule.
#define TEV_EFFECTOR_COMPANDORS(X) \
    X(Compandor, 20)               \
    X(CompandorLeft, 23)           \
    X(CompandorRight, 24)

// Abstract interface of an effector board: its settings by source, the compandor curves, the
// mixing matrix, the reverberator and exciter, file transfer, and the hooks of its reports.
// Every operation and hook is pure; the OMAP-L138 model is its implementation.
class VirtualEffector : public Device {
public:
    // An input k is k (0 to 15), an output k is 0x10000 + k, the global target 0x20000.
    enum Source : uint32_t {
        Input0 = 0,
        Output0 = 0x10000,
        Global = 0x20000,
    };
    enum Channel : uint32_t { Left = 0, Right = 1 };
    enum Microphone : uint32_t {};   // 0 to 3
    enum InputSend : uint32_t {};    // 0 to 5
    enum SPDIFLine : unsigned char {};
    enum ReverbModel : unsigned char {};
    enum KeyCode : unsigned char {};
    // Bits 8 to 15 the matrix kind (0 to 3), bits 0 to 7 the input index within the kind.
    enum MixingMatrix : uint32_t {};

    explicit VirtualEffector(unsigned short address) : Device(address) {}

    bool DispatchNotify(const TevDevProtocol::Base::Command&, const void*, size_t) override {
        return false;
    }

#define TEV_DECLARE_PURE_SOURCE(name, type) \
    virtual TevDevProtocol::ErrorCode name(Source source, type value) = 0;
    TEV_EFFECTOR_SOURCE_SETTERS(TEV_DECLARE_PURE_SOURCE)
#undef TEV_DECLARE_PURE_SOURCE
#define TEV_DECLARE_PURE_COMPANDOR(family, function)                                           \
    virtual TevDevProtocol::ErrorCode Set##family##Switch(Source source, Switch value) = 0;    \
    virtual TevDevProtocol::ErrorCode Set##family##Gain(Source source, float gain) = 0;        \
    virtual TevDevProtocol::ErrorCode Set##family##Attack(Source source, unsigned char attack) = 0; \
    virtual TevDevProtocol::ErrorCode Set##family##Release(Source source,                      \
                                                           unsigned short release) = 0;        \
    virtual TevDevProtocol::ErrorCode Set##family##Curve(Source source, unsigned char count,   \
                                                         float* inputs, float* outputs) = 0;   \
    virtual TevDevProtocol::ErrorCode Save##family##CurveModule(Source source,                 \
                                                                unsigned char module) = 0;     \
    virtual TevDevProtocol::ErrorCode Activate##family##CurveModule(Source source,             \
                                                                    unsigned char module) = 0;
    TEV_EFFECTOR_COMPANDORS(TEV_DECLARE_PURE_COMPANDOR)
#undef TEV_DECLARE_PURE_COMPANDOR
#define TEV_DECLARE_PURE_BAND(name, type) \
    virtual TevDevProtocol::ErrorCode name(Source source, unsigned char band, type value) = 0;
    TEV_EFFECTOR_BAND_SETTERS(TEV_DECLARE_PURE_BAND)
#undef TEV_DECLARE_PURE_BAND
    virtual TevDevProtocol::ErrorCode SetDelay(Source source, Channel channel,
                                               unsigned short samples) = 0;
    virtual TevDevProtocol::ErrorCode SetMixingMatrix(Source source, MixingMatrix matrix,
                                                      float gain) = 0;
    virtual TevDevProtocol::ErrorCode SetDryRecordingChannelGain(Channel channel,
                                                                 Microphone microphone,
                                                                 float gain) = 0;
    virtual TevDevProtocol::ErrorCode SetReverberatorSend(InputSend send, float quantity) = 0;
    virtual TevDevProtocol::ErrorCode SetExciterSend(Microphone microphone, float quantity) = 0;
#define TEV_DECLARE_PURE_GLOBAL(name, type) virtual TevDevProtocol::ErrorCode name(type value) = 0;
    TEV_EFFECTOR_GLOBAL_SETTERS(TEV_DECLARE_PURE_GLOBAL)
#undef TEV_DECLARE_PURE_GLOBAL
    virtual TevDevProtocol::ErrorCode DownloadFile(const char* name) = 0;
    virtual TevDevProtocol::ErrorCode UploadFile(const void* data, size_t size) = 0;

    // Hooks of the board's reports; valid only during the call.
    virtual void NotifyDspVersion(const char* version) = 0;
    virtual void NotifyDspInputLevel(const unsigned char* levels) = 0;   // 22 levels
    virtual void NotifyDspOutputLevel(const unsigned char* levels) = 0;  // 26 levels
    virtual void NotifyAnalogGain(Source source) = 0;
    virtual void NotifyDigitalGain(Source source) = 0;
    virtual void NotifyMute(Source source) = 0;
    virtual void NotifyLowCut(Source source) = 0;
    virtual void NotifyCompandor(Source source) = 0;
    virtual void NotifyEQ(Source source) = 0;
    virtual void NotifyCompandorLeft(Source source) = 0;
    virtual void NotifyCompandorRight(Source source) = 0;
    virtual void NotifyDelay(Source source) = 0;
    virtual void NotifyLimiter(Source source) = 0;
    virtual void NotifyMixingMatrix(Source source, unsigned char sub) = 0;
    virtual void NotifyMonitorGain() = 0;
    virtual void NotifyMonitorLine() = 0;
    virtual void NotifyLeftChannelSetting() = 0;
    virtual void NotifyRightChannelSetting() = 0;
    virtual void NotifyReverberator() = 0;
    virtual void NotifyExciter() = 0;
    virtual void NotifyNetworkAudioOutputSwitch() = 0;
    virtual void NotifyDownloadFile(DownloadStatus status, const void* data, size_t size) = 0;
    virtual void NotifyKeyPress(KeyCode key) = 0;
};

}  // namespace TevDevice
