#pragma once

// The link's log in a temporary directory, readable by the test. Replaces
// TevDevProtocol::gp_logger for the scope's life (a link started meanwhile keeps this log).

#include <string>

class LinkLog {
public:
    // With `directory` empty a temporary directory is made and removed again.
    explicit LinkLog(const std::string& directory = "");
    ~LinkLog();
    LinkLog(const LinkLog&) = delete;
    LinkLog& operator=(const LinkLog&) = delete;

    // Whole text of every log file in the directory.
    std::string Text() const;
    // Lines whose whole message is `message` ("... [file : line] message").
    size_t Count(const std::string& message) const { return CountEnding("] " + message); }
    bool Contains(const std::string& message) const { return Count(message) > 0; }
    // Lines ending with `suffix` (messages that begin with a frame number).
    size_t CountEnding(const std::string& suffix) const;

private:
    std::string m_directory;
    bool m_owned = false;
};
