#pragma once

#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <functional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "UtilityTool/Poller.h"

// A Unix-domain datagram socket bound to a local path, with a reader thread that hands every
// datagram to a callback, and a default peer for datagrams sent without an address. The paths
// are the product's; off the board they are looked up below VD_ROOT.
//
// The reader waits on the poller, so Close (or destruction) wakes it at once and joins it; the
// socket file is removed before binding (a stale file from a crashed run does not stop a start)
// and again at Close. Sends never block: a peer whose queue is full or that is not bound makes
// the send fail at once, so no sending thread (the link's receive thread among them) waits on a
// slow or absent client.
class LocalSocket {
public:
    // A received datagram, its length and the sender's address (a sockaddr_un, zero-filled
    // past what the kernel reported: an unbound sender has an empty path).
    using Callback = std::function<void(const void* data, size_t length, const sockaddr* sender)>;

    // Largest datagram read; the rest of a longer one is cut off.
    static constexpr size_t scm_max_size_read = 100;

    LocalSocket(const char* localPath, const char* peerPath, Callback callback);
    virtual ~LocalSocket();
    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;

    // Creates the socket, binds it to the local path and starts the reader. False when the
    // socket cannot be created or bound ("bind failed:" and the system error on standard error
    // for the latter), or when it is already listening.
    bool Listen();
    // Stops the reader (woken, then joined), closes the socket and removes its file. Idempotent.
    void Close();

    // One datagram to `address`, or to the default peer when `address` is null. The bytes sent,
    // or -1 (errno set) when nothing went: no socket, no default peer, or the send failed.
    ssize_t Write(const void* data, size_t length, const sockaddr* address) const;

    // The local path as bound by the last Listen (below VD_ROOT off the board).
    std::string LocalPath() const;

private:
    void ThreadRead(int fd);

    std::atomic<unsigned> m_running{0};
    std::thread m_thread_read;
    const Callback m_callback;
    // The product's paths; resolved by each Listen, so a change of VD_ROOT takes effect then.
    const std::string m_product_local;
    const std::string m_product_peer;
    std::string m_path_local;
    int m_socket = -1;
    sockaddr_un m_addr_peer;
    bool m_has_peer = false;
    // Senders hold it shared while they use the descriptor and the peer address; Listen and
    // Close take it exclusively, so no send reaches a closed (and maybe reused) descriptor.
    mutable std::shared_mutex m_lock_socket;
    UtilityTool::Poller m_poller;
};
