#pragma once

// What the effector board keeps and answers: the settings that its packets set (acknowledged
// with the packet's header), its output gain ranges, preamplifier gain, standby and optical
// options, its version texts, level reports on request, files to download (with a correct or a
// broken digest) and the checks of an upload (numbering, digest) with its verdict.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "SimWire.h"

namespace vdsim {

class SimOmap {
public:
    static constexpr const char* kProduct = "Riredi-RE-000-000";
    static constexpr unsigned short kAddress = 160;
    // Link codes of the board.
    static constexpr unsigned char kCodeSystem = 81;
    static constexpr unsigned char kCodeBoard = 80;
    static constexpr unsigned char kCodeLight = 130;

    typedef std::function<void(const Bytes& data)> Reply;                      // same code
    typedef std::function<void(unsigned char code, const Bytes& data)> Send;  // spontaneous
    typedef std::function<void(const std::string& line)> Log;

    SimOmap();

    void Handle(const Frame& message, const Reply& reply, const Send& send, const Log& log);
    // "omap ..." of the control socket; the answer line.
    std::string Command(const std::vector<std::string>& words, const Send& send, const Log& log);

private:
    void HandleSystem(const Frame& message, const Reply& reply, const Send& send, const Log& log);
    void HandleBoard(const Frame& message, const Reply& reply, const Log& log);
    void HandleUpload(const Bytes& data, const Reply& reply, const Send& send, const Log& log);
    void Serve(const std::string& name, const Send& send, const Log& log);

    std::map<std::string, Bytes> m_settings;  // by the packet's first four bytes (hex)
    signed char m_ranges[6][3] = {};          // by range 1 to 5
    unsigned char m_pga = 0, m_standby = 0, m_optical = 0;
    bool m_ranges_silent = false;
    std::map<std::string, Bytes> m_files;
    std::map<std::string, bool> m_broken;
    // Upload in progress.
    unsigned char m_upload_kind = 0;
    unsigned m_upload_next = 0;  // number the next packet must carry
    bool m_upload_bad_order = false;
    Bytes m_upload;
    unsigned long m_uploads = 0;
};

}  // namespace vdsim
