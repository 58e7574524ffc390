#pragma once

#include <stddef.h>

#include "effector_protocol/src/Description.h"
#include "effector_protocol/src/Device.h"
#include "effector_protocol/src/M5ProProtocol.h"
#include "effector_protocol/src/M5ProTables.h"

namespace TevDevice {

// The output (or other module) an operation acts on: the module number of the frame.
enum M5ProEfiModule : unsigned char {
    EfiMusic = M5Pro::ModMusic,
    EfiMic = M5Pro::ModMic,
    EfiMusicDeq = M5Pro::ModMusicDeq,
    EfiMicDeq = M5Pro::ModMicDeq,
    EfiEcho = M5Pro::ModEcho,
    EfiReverb = M5Pro::ModReverb,
    EfiMainOut = M5Pro::ModMainOut,
    EfiAuxOut1 = M5Pro::ModAuxOut1,
    EfiAuxOut2 = M5Pro::ModAuxOut2,
    EfiSurOut = M5Pro::ModSurOut,
    EfiSystemManager = M5Pro::ModSystemManager,
};

// One M5Pro audio processor: music and microphone channels, two dynamic equalisers, echo and
// reverb, main, auxiliary and surround outputs, and a system manager. Every operation builds one
// M5Pro frame (M5ProCodec) and sends it as the payload of link command 3, always as indexed
// fragments and untracked; the module's answers come back the same way and are decoded by
// module into the hooks. The operations come from the rows of M5ProTables.h, each under its
// own name; the model keeps no state.
class DeviceM5Pro : public Device {
public:
    // Sent to the module unchanged (one byte each).
    enum MusicWorkMode : unsigned char { MusicWorkSing = 0, MusicWorkDisco = 1 };
    enum MusicWorkSelect : unsigned char { MusicSelectFirst = 0, MusicSelectSecond = 1 };
    enum ChannalMode : unsigned char { ChannalUnmute = 0, ChannalMute = 1 };
    enum AuthMode : unsigned char { AuthNone = 0, AuthPassword = 1 };

    // Which system value an answer of the system manager carries.
    enum SystemManager : unsigned char {
        MusicInputGain = 0,
        MainGuitarLevel = 1,
        Aux1GuitarLevel = 2,
        Aux2GuitarLevel = 3,
        SurGuitarLevel = 4,
        AuthorisationMode = 5,
        MusicInputPort = 6,
        MusicVolume = 7,
        MicVolume = 8,
        EffectVolume = 9,
        GuitarVolume = 10,
    };

    // The data blocks the module reports, handed on as raw bytes; the dynamic equalisers' blocks
    // have a fixed size.
    typedef unsigned char ModuleMusic;
    typedef unsigned char ModuleMic;
    struct ModuleMusicDeq {
        unsigned char bytes[74];
    };
    struct ModuleMicDeq {
        unsigned char bytes[122];
    };
    typedef unsigned char ModuleEchoEffect;
    typedef unsigned char ModuleReverbEffect;
    typedef unsigned char ModuleMainOut;
    typedef unsigned char ModuleAuxOut;
    typedef unsigned char ModuleSurOut;

    // The link command code that carries M5Pro frames.
    static constexpr unsigned char scm_command = 3;
    // Data of a mode name as sent: the first 22 characters of "<index + 1>-<name>", each 0x20
    // lower, zero-padded.
    static constexpr size_t scm_size_mode_name = 22;
    static constexpr size_t scm_max_length_name = 30;
    static constexpr size_t scm_max_size_download = 253;

    explicit DeviceM5Pro(unsigned short address);

    DeviceClass GetClass() const override { return M5Pro; }
    // Link command 3 only: a well-formed answer frame is consumed (true) whatever its module;
    // its data reach a hook only when their length fits the module's rule.
    bool DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                        size_t length) override;

#define TEV_M5PRO_DECLARE(shape, ...) TEV_M5PRO_DECLARE_##shape(__VA_ARGS__)
#define TEV_M5PRO_DECLARE_Value(name, module, command, type, maximum) \
    virtual TevDevProtocol::ErrorCode name(type value) const;
#define TEV_M5PRO_DECLARE_Numbered(name, module, command, maximum) \
    virtual TevDevProtocol::ErrorCode name(unsigned char number, unsigned char value) const;
#define TEV_M5PRO_DECLARE_EqRecord(name, module, command)                                      \
    virtual TevDevProtocol::ErrorCode name(unsigned char a, unsigned char b, unsigned short c, \
                                           unsigned char d, unsigned char e, unsigned char f)  \
        const;
#define TEV_M5PRO_DECLARE_Output(name, type, command69, command78, maximum, outputs) \
    virtual TevDevProtocol::ErrorCode name(M5ProEfiModule output, type value) const;
#define TEV_M5PRO_DECLARE_OutputEq(name, command69, command78, outputs)                        \
    virtual TevDevProtocol::ErrorCode name(M5ProEfiModule output, unsigned char a,             \
                                           unsigned char b, unsigned short c, unsigned char d, \
                                           unsigned char e, unsigned char f) const;
#define TEV_M5PRO_DECLARE_Query(name, module, command) \
    virtual TevDevProtocol::ErrorCode name() const;
#define TEV_M5PRO_DECLARE_QueryArg(name, module, command, maximum) \
    virtual TevDevProtocol::ErrorCode name(unsigned char argument) const;
#define TEV_M5PRO_DECLARE_Fixed(name, module, command, byte) \
    virtual TevDevProtocol::ErrorCode name() const;
    TEV_M5PRO_OPERATIONS(TEV_M5PRO_DECLARE)

    // The system-manager operations whose data are not one value.
    virtual TevDevProtocol::ErrorCode SysMgrSetSysAuthPwd(const unsigned char* password,
                                                          size_t length) const;
    virtual TevDevProtocol::ErrorCode SysMgrSetKeyboardLockPwd(const unsigned char* password,
                                                               size_t length) const;
    // index at most 9, name not null, length 1 to 30; the name is read within `length` bytes.
    virtual TevDevProtocol::ErrorCode SysMgrSetDevModeName(unsigned char index, const char* name,
                                                           size_t length) const;
    // (index, 0, the n bytes). n above 253 is refused (-9999); the frame must also fit the
    // 256-byte encode buffer, so a block of more than 247 bytes gives -9998 and sends nothing.
    virtual TevDevProtocol::ErrorCode SysMgrDownloadSetting2Dev(unsigned char index,
                                                                const void* data, size_t n) const;

    // Hooks, empty here; the adapter overrides them. The data are valid during the call only.
    virtual void NotifyGetModuleMusic(const ModuleMusic*, size_t) {}
    virtual void NotifyGetModuleMic(const ModuleMic*, size_t) {}
    virtual void NotifyGetModuleMusicDeq(const ModuleMusicDeq*) {}
    virtual void NotifyGetModuleMicDeq(const ModuleMicDeq*) {}
    virtual void NotifyGetModuleEchoEffect(const ModuleEchoEffect*, size_t) {}
    virtual void NotifyGetModuleReverbEffect(const ModuleReverbEffect*, size_t) {}
    virtual void NotifyGetModuleMainOut(const ModuleMainOut*, size_t) {}
    virtual void NotifyGetModuleAuxOut(M5ProEfiModule, const ModuleAuxOut*, size_t) {}
    virtual void NotifyGetModuleSurOut(const ModuleSurOut*, size_t) {}
    // A zero-terminated copy of the name the module sent (it may send none).
    virtual void NotifyGetDeviceModeName(const char*) {}
    virtual void NotifyGetSystemManager(SystemManager, unsigned short) {}
    // The ID the module sent, zero-padded to 9 bytes.
    virtual void NotifyGetDeviceID(const unsigned char*) {}

    static TevDevProtocol::ErrorCode Encode(const M5ProInfo& info, const void* data, size_t n,
                                            void* out, size_t& size) {
        return M5ProCodec::Encode(info, data, n, out, size);
    }
    static TevDevProtocol::ErrorCode Decode(const void* frame, size_t length, M5ProInfo& info,
                                            void* data, size_t& n) {
        return M5ProCodec::Decode(frame, length, info, data, n);
    }

private:
    // An output row: the setter of outputs 6 and 9, the command of outputs 7 and 8, the allowed
    // outputs (M5Pro::OutputMask).
    struct OutputSetter {
        Description::ByteSetter setter;
        unsigned char command_aux;
        unsigned short outputs;
    };

    TevDevProtocol::ErrorCode SetValue(const Description::ByteSetter& setter, unsigned value) const;
    TevDevProtocol::ErrorCode SetOutput(const OutputSetter& row, M5ProEfiModule output,
                                        unsigned value) const;
    TevDevProtocol::ErrorCode SetNumbered(const Description::ByteSetter& setter,
                                          unsigned char number, unsigned value) const;
    TevDevProtocol::ErrorCode SetEqRecord(unsigned char module, unsigned char command,
                                          unsigned char a, unsigned char b, unsigned short c,
                                          unsigned char d, unsigned char e, unsigned char f) const;
    TevDevProtocol::ErrorCode SetPassword(unsigned char command, const unsigned char* password,
                                          size_t length) const;
    TevDevProtocol::ErrorCode WriteDataCommand(const M5ProInfo& info, unsigned char a,
                                               unsigned char b) const;
    TevDevProtocol::ErrorCode WriteData(const M5ProInfo& info, const void* data, size_t n) const;
    void TransNotifyGetSystemManager(unsigned char command, const void* data, size_t n);
};

}  // namespace TevDevice
