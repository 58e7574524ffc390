/*
 * Points the protocol's global logger at one directory for the scope and reads back what it wrote:
 * the constructor releases any current logger and creates a DEBUG-level one there, the destructor
 * releases it and leaves the global null, and Text and CountEnding scan the .log files.
 */
#include "LinkLog.h"

#include <dirent.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "base_protocol/src/Protocol.h"
#include "UtilityTool/Log4Date/log.h"

LinkLog::LinkLog(const std::string& directory) : m_directory(directory) {
    // An empty argument makes a fresh temporary directory that this object removes again; a given
    // directory is left in place.
    if (m_directory.empty()) {
        char pattern[] = "/tmp/vdlinklog.XXXXXX";
        if (mkdtemp(pattern))
            m_directory = pattern;
        m_owned = true;
    }
    // Text joins the directory and file names by plain concatenation, so the slash is needed.
    if (!m_directory.empty() && m_directory.back() != '/')
        m_directory += '/';
    if (TevDevProtocol::gp_logger)
        TevDevProtocol::gp_logger->Release();
    TevDevProtocol::gp_logger =
        UtilityTool::Log::Create(m_directory.c_str(), UtilityTool::Log::DEBUG);
}

LinkLog::~LinkLog() {
    if (TevDevProtocol::gp_logger)
        TevDevProtocol::gp_logger->Release();
    TevDevProtocol::gp_logger = nullptr;
    if (m_owned && !m_directory.empty()) {
        std::string command = "rm -rf '" + m_directory + "'";
        if (system(command.c_str()) != 0) { /* left for the system's temp cleaning */
        }
    }
}

std::string LinkLog::Text() const {
    std::string text;
    DIR* dir = opendir(m_directory.c_str());
    if (!dir)
        return text;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // Only names ending in .log are read, which also skips the . and .. entries.
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0)
            continue;
        std::ifstream in(m_directory + name);
        std::stringstream content;
        content << in.rdbuf();
        text += content.str();
    }
    closedir(dir);
    return text;
}

size_t LinkLog::CountEnding(const std::string& tail) const {
    std::istringstream lines(Text());
    std::string line;
    size_t count = 0;
    while (std::getline(lines, line))
        if (line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            ++count;
    return count;
}
