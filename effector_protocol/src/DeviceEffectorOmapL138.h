#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include "effector_protocol/src/VirtualEffector.h"

namespace TevDevice {

// Board functions (link command code 80): a set command, or the same | 0x80 to read it back.
enum OmapL138BoardCommand : unsigned char {
    BoardPGA2505Gain = 0,
    BoardRangeBoxMic = 1,
    BoardRangeBoxMusic = 2,
    BoardRangeHeadsetMic = 3,
    BoardRangeHeadsetMusic = 4,
    BoardRangeHeadsetEffect = 5,
    BoardPowerStandby = 6,
    BoardOpticalInput = 7,
    BoardPowerOff = 8,
    BoardGet = 0x80,
};
// Panel light command; sent unchanged.
enum OmapL138LightCommand : unsigned char {};

// The OMAP-L138 effector board at link address 160. Settings are packets of code 81 laid out
// from the setter table (OmapL138Tables.h); the board acknowledges them and reports its levels,
// versions and board functions. Files move both ways in numbered packets of 52 (download) or
// 50 (upload) data bytes, protected by SHA-256.
//
// Concurrency: operations run on the requesting threads, DispatchNotify and the hooks on the
// link's receive thread. m_lock_mixing guards the mixing cache, ready flag, pending set and
// queue; m_lock_transfer guards the download and upload state. Packets that depend on guarded
// state are written while the lock is held, so two threads never put an older cached value on
// the link after a newer one. No lock is held while a hook runs.
class DeviceEffectorOmapL138 : public VirtualEffector {
public:
    static constexpr unsigned short scm_address = 160;
    // Data bytes of one download packet and of one upload packet.
    static constexpr size_t scm_size_download_packet = 52;
    static constexpr size_t scm_size_upload_packet = 50;
    // An upload without an acknowledgement for longer than the link can spend resending its
    // packet (five transmissions 5000 ms apart, plus one resend period of margin) is dead; the
    // next upload request abandons it. On the link's clock (GetTickCount64).
    static constexpr unsigned long long scm_upload_stall_ms = 6 * 5000;

    // Which version text GetVersion reads: request codes 0x90 to 0x93.
    enum Version : uint32_t { VersionBoard = 0, VersionFPGA = 1, VersionARM = 2, VersionDSP = 3 };

    // Last known output gain ranges in dB (written by the receive thread, read by start-up and
    // the call service; each value on its own).
    static std::atomic<signed char> sm_min_box_mic, sm_mid_box_mic, sm_max_box_mic;
    static std::atomic<signed char> sm_min_box_music, sm_mid_box_music, sm_max_box_music;
    static std::atomic<signed char> sm_min_headset_mic, sm_mid_headset_mic, sm_max_headset_mic;
    static std::atomic<signed char> sm_min_headset_music, sm_mid_headset_music,
        sm_max_headset_music;
    static std::atomic<signed char> sm_min_headset_effect, sm_mid_headset_effect,
        sm_max_headset_effect;
    // The range of board command 1 to 5 (or 0x81 to 0x85); false for another command.
    static bool GetGainRange(unsigned char command, signed char* min, signed char* mid,
                             signed char* max);
    static bool StoreGainRange(unsigned char command, signed char min, signed char mid,
                               signed char max);

    // The member "mixer_conf.txt" of a gzip-compressed tar archive in memory, NUL-terminated in
    // a malloc'ed buffer the caller frees. 0 done; -4 no such member; -5 the member is empty; a
    // positive code for a damaged archive (1 gzip stream, 2 tar header, 3 too large).
    static int Decompress(const void* data, size_t size, void*& text, size_t& length);
    // Bounds of Decompress against compression bombs: the member, and everything unpacked.
    static constexpr size_t scm_max_size_member = 4u << 20;
    static constexpr size_t scm_max_size_unpacked = 64u << 20;

    DeviceEffectorOmapL138();
    ~DeviceEffectorOmapL138() override;

    DeviceClass GetClass() const override { return EffectorOmapL138; }
    bool DispatchNotify(const TevDevProtocol::Base::Command& command, const void* data,
                        size_t length) override;

#define TEV_DECLARE_SOURCE(name, type) \
    TevDevProtocol::ErrorCode name(Source source, type value) override;
    TEV_EFFECTOR_SOURCE_SETTERS(TEV_DECLARE_SOURCE)
#undef TEV_DECLARE_SOURCE
#define TEV_DECLARE_COMPANDOR(family, function)                                                 \
    TevDevProtocol::ErrorCode Set##family##Switch(Source source, Switch value) override;        \
    TevDevProtocol::ErrorCode Set##family##Gain(Source source, float gain) override;            \
    TevDevProtocol::ErrorCode Set##family##Attack(Source source, unsigned char attack) override; \
    TevDevProtocol::ErrorCode Set##family##Release(Source source, unsigned short release)       \
        override;                                                                               \
    TevDevProtocol::ErrorCode Set##family##Curve(Source source, unsigned char count,            \
                                                 float* inputs, float* outputs) override;       \
    TevDevProtocol::ErrorCode Save##family##CurveModule(Source source, unsigned char module)    \
        override;                                                                               \
    TevDevProtocol::ErrorCode Activate##family##CurveModule(Source source,                      \
                                                            unsigned char module) override;
    TEV_EFFECTOR_COMPANDORS(TEV_DECLARE_COMPANDOR)
#undef TEV_DECLARE_COMPANDOR
#define TEV_DECLARE_BAND(name, type) \
    TevDevProtocol::ErrorCode name(Source source, unsigned char band, type value) override;
    TEV_EFFECTOR_BAND_SETTERS(TEV_DECLARE_BAND)
#undef TEV_DECLARE_BAND
    TevDevProtocol::ErrorCode SetDelay(Source source, Channel channel,
                                       unsigned short samples) override;
    TevDevProtocol::ErrorCode SetMixingMatrix(Source source, MixingMatrix matrix,
                                              float gain) override;
    TevDevProtocol::ErrorCode SetDryRecordingChannelGain(Channel channel, Microphone microphone,
                                                         float gain) override;
    TevDevProtocol::ErrorCode SetReverberatorSend(InputSend send, float quantity) override;
    TevDevProtocol::ErrorCode SetExciterSend(Microphone microphone, float quantity) override;
#define TEV_DECLARE_GLOBAL(name, type) TevDevProtocol::ErrorCode name(type value) override;
    TEV_EFFECTOR_GLOBAL_SETTERS(TEV_DECLARE_GLOBAL)
#undef TEV_DECLARE_GLOBAL
    // Asks the board for the file `name` (not empty). An unfinished download is discarded first
    // and reported -9.
    TevDevProtocol::ErrorCode DownloadFile(const char* name) override;
    // Sends `data` as a file ('B' packets); -9995 while another upload is in progress.
    TevDevProtocol::ErrorCode UploadFile(const void* data, size_t size) override;

    // Empty hooks; the adapter overrides those it reports. NotifyMixingMatrix drives the mixing
    // queue: an override must call this one.
    void NotifyDspVersion(const char*) override {}
    void NotifyDspInputLevel(const unsigned char*) override {}
    void NotifyDspOutputLevel(const unsigned char*) override {}
    void NotifyAnalogGain(Source) override {}
    void NotifyDigitalGain(Source) override {}
    void NotifyMute(Source) override {}
    void NotifyLowCut(Source) override {}
    void NotifyCompandor(Source) override {}
    void NotifyEQ(Source) override {}
    void NotifyCompandorLeft(Source) override {}
    void NotifyCompandorRight(Source) override {}
    void NotifyDelay(Source) override {}
    void NotifyLimiter(Source) override {}
    void NotifyMixingMatrix(Source source, unsigned char sub) override;
    void NotifyMonitorGain() override {}
    void NotifyMonitorLine() override {}
    void NotifyLeftChannelSetting() override {}
    void NotifyRightChannelSetting() override {}
    void NotifyReverberator() override {}
    void NotifyExciter() override {}
    void NotifyNetworkAudioOutputSwitch() override {}
    void NotifyDownloadFile(DownloadStatus, const void*, size_t) override {}
    void NotifyKeyPress(KeyCode) override {}

    // Board operations.
    virtual TevDevProtocol::ErrorCode GetSoftVersion();
    virtual TevDevProtocol::ErrorCode GetIP();
    virtual TevDevProtocol::ErrorCode SetPGA2505Gain(unsigned char gain);
    virtual TevDevProtocol::ErrorCode GetPGA2505Gain();
    virtual TevDevProtocol::ErrorCode SetOutputGainRange(OmapL138BoardCommand command,
                                                         signed char min, signed char mid,
                                                         signed char max);
    virtual TevDevProtocol::ErrorCode GetOutputGainRange(OmapL138BoardCommand command);
    virtual TevDevProtocol::ErrorCode SetPowerStandbyState(unsigned char state);
    virtual TevDevProtocol::ErrorCode GetPowerStandbyState();
    virtual TevDevProtocol::ErrorCode SetOpticalInputOption(unsigned char option);
    virtual TevDevProtocol::ErrorCode GetOpticalInputOption();
    virtual TevDevProtocol::ErrorCode SetPanelLight(OmapL138LightCommand command,
                                                    unsigned char value);
    virtual TevDevProtocol::ErrorCode PowerOff(unsigned char value);
    virtual TevDevProtocol::ErrorCode GetVersion(Version version);
    // Sends a new program ('C' packets); -9995 while another upload is in progress.
    virtual TevDevProtocol::ErrorCode UpdateProgram(const void* data, size_t size);

    virtual void NotifySoftwareVersion(const char*) {}
    virtual void NotifyGetIP(const char*) {}
    virtual void NotifyUploadFile(DownloadStatus) const {}
    virtual void NotifyUploadFileResult(DownloadStatus) const {}
    virtual void NotifyUpdateProgram(DownloadStatus) const {}
    virtual void NotifyPGA2505Gain(unsigned char) {}
    virtual void NotifyOutputGainRange(OmapL138BoardCommand, signed char, signed char,
                                       signed char) {}
    virtual void NotifyPowerStandbyState(unsigned char) {}
    virtual void NotifyOpticalInputOption(unsigned char) {}
    virtual void NotifyGetVersion(Version, const char*) {}

    // The target byte of a source (17 + k, 32 + k, '0'); false for a source that has none.
    static bool TargetOf(Source source, unsigned char* target);

protected:
    // Every packet of the board goes through here (tests observe it).
    virtual TevDevProtocol::ErrorCode SendPacket(unsigned char code, bool set, const void* data,
                                                 size_t length, bool acknowledged);

private:
    struct TaskMixing {
        uint32_t key;  // target << 16 | matrix
        time_t time;
    };
    // What a locked section leaves to report once the lock is released.
    struct Report {
        enum Kind { None, Download, Upload, Program } kind = None;
        DownloadStatus status = DownloadStatus(0);
    };

    // The setter row `name` for `target`, laid out with `value`; `sub_offset` and
    // `selector_offset` are added to the row's bytes (band, channel, index).
    template <class Value>
    TevDevProtocol::ErrorCode WriteRow(const char* name, unsigned char target, Value value,
                                       unsigned char sub_offset = 0,
                                       unsigned char selector_offset = 0);
    template <class Value>
    TevDevProtocol::ErrorCode WriteSource(const char* name, Source source, Value value);
    template <class Value>
    TevDevProtocol::ErrorCode WriteCompandor(const char* operation, unsigned char function,
                                             Source source, Value value);
    TevDevProtocol::ErrorCode WriteCurve(unsigned char function, Source source,
                                         unsigned char count, const float* inputs,
                                         const float* outputs);
    template <class Value>
    TevDevProtocol::ErrorCode WriteBand(const char* name, Source source, unsigned char band,
                                        Value value);
    TevDevProtocol::ErrorCode WriteBoard(const unsigned char* payload, size_t length, bool set,
                                         bool acknowledged);
    TevDevProtocol::ErrorCode WriteRequest(unsigned char request);

    // Mixing: sends the cached value of a cell; called with m_lock_mixing held.
    TevDevProtocol::ErrorCode SendMixingLocked(unsigned char target, uint32_t matrix);
    int16_t* MixingCell(unsigned char target, uint32_t matrix);

    // Transfers.
    TevDevProtocol::ErrorCode StartUpload(unsigned char kind, const void* data, size_t size);
    // Sends the next upload packet; on a failed write abandons the transfer. m_lock_transfer held.
    TevDevProtocol::ErrorCode UploadFileNext(Report* report);
    void AbandonUploadLocked(Report* report);
    void AbandonDownloadLocked(Report* report);
    void Deliver(const Report& report);
    void HandleNotifyDownloadFile(const unsigned char* data, size_t length);
    void HandleNotifyUploadFile(const unsigned char* data, size_t length);
    void HandleNotifyUploadFileResult(const unsigned char* data, size_t length);
    void HandleNotifyUpdateProgram(const unsigned char* data, size_t length);
    bool DispatchSystem(const unsigned char* data, size_t length);
    void DispatchBoard(const unsigned char* data, size_t length);

    std::mutex m_lock_transfer;
    // Download.
    bool m_download_active = false;
    time_t m_download_time = 0;
    uint16_t m_download_last = 0;
    uint32_t m_download_total = 0;  // packets plus one (65536 after a first packet 65535)
    int32_t m_download_progress = 0;
    unsigned char* mp_download_buffer = nullptr;
    size_t m_download_capacity = 0;
    uint64_t m_download_received = 0;
    // Upload.
    unsigned char m_upload_kind = 0;  // 'B' file, 'C' program; 0 idle
    uint16_t m_upload_counter = 0;
    uint16_t m_upload_total = 0;
    unsigned char* mp_upload_buffer = nullptr;
    uint64_t m_upload_size = 0;
    uint64_t m_upload_sent = 0;
    int32_t m_upload_progress = 0;
    unsigned long long m_upload_time = 0;  // link clock of the last packet or acknowledgement

    std::mutex m_lock_mixing;
    bool m_mixing_ready = true;
    std::set<uint32_t> m_mixing_pending;
    std::deque<TaskMixing> m_mixing_queue;
    int16_t m_mixing_cells[16][14] = {};
    int16_t m_mixing_rows[2][16] = {};  // matrix kinds 2 and 3
};

}  // namespace TevDevice
