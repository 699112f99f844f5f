/*
 * Finds the socket a cpp-httplib request came on and writes to it or ends it directly. Of compares
 * the two ends of each open socket with the request; Write then sends through the TLS session if
 * there is one, or else straight to the socket. The object borrows both and closes neither, so it
 * is to be used only while the request is being handled.
 */
#include "sandbox/RawConnection.h"

#include <httplib.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

namespace korvantis::sandbox {

namespace {

struct Endpoint {
    std::string Address;
    int Port = -1;
};

Endpoint Describe(const sockaddr_storage& address, socklen_t length)
{
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    Endpoint endpoint;
    // The numeric flags avoid a name lookup and give the address as text that can be compared with
    // remote_addr.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        endpoint.Address = host;
        endpoint.Port = std::stoi(service);
    }
    return endpoint;
}

bool IsConnectionOf(int socket, const httplib::Request& request)
{
    struct stat status {};
    if (fstat(socket, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return false;
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    // A listening socket has no peer, so getpeername fails for it and it drops out here.
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return false;
    }
    Endpoint localEnd = Describe(local, localLength);
    Endpoint peerEnd = Describe(peer, peerLength);
    // A client inside this same process has the two ports swapped on its own socket, so that end
    // is not taken for ours.
    return localEnd.Port == request.local_port && peerEnd.Port == request.remote_port &&
           peerEnd.Address == request.remote_addr;
}

void WaitUntilWritable(int socket)
{
    pollfd entry{socket, POLLOUT, 0};
    // The wait is bounded to a second and its result ignored, because the caller tries the write
    // again either way.
    poll(&entry, 1, 1000);
}

}  // namespace

std::optional<RawConnection> RawConnection::Of(const httplib::Request& request)
{
    // cpp-httplib does not hand its socket to a handler: find it among the open files by
    // the two ends of the connection, which are unique while the request is served.
    std::error_code error;
    // With the error code passed in, a directory that cannot be opened gives an empty loop and so
    // nullopt, not an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string name = entry.path().filename().string();
        int socket = -1;
        if (std::from_chars(name.data(), name.data() + name.size(), socket).ec != std::errc()) {
            continue;
        }
        if (IsConnectionOf(socket, request)) {
            return RawConnection(socket, const_cast<SSL*>(request.ssl));
        }
    }
    return std::nullopt;
}

bool RawConnection::Write(std::string_view bytes) const
{
    while (!bytes.empty()) {
        if (tls_ != nullptr) {
            int written = SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size()));
            if (written <= 0) {
                int reason = SSL_get_error(tls_, written);
                if (reason != SSL_ERROR_WANT_WRITE && reason != SSL_ERROR_WANT_READ) {
                    return false;
                }
                WaitUntilWritable(socket_);
                // The view is unchanged here, as SSL_write wants a retry to repeat the same bytes.
                continue;
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else {
            // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the
            // process. A send may take only part: of 100 bytes it may accept 60, and the next pass
            // offers the other 40.
            ssize_t written = send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (written < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    return false;
                }
                WaitUntilWritable(socket_);
                continue;
            }
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    return true;
}

void RawConnection::Close() const
{
    // Only shut down, not closed: the descriptor still belongs to cpp-httplib, and closing it here
    // could let its number be reused under it.
    shutdown(socket_, SHUT_RDWR);
}

}  // namespace korvantis::sandbox
