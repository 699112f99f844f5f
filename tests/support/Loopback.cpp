#include "tests/support/Loopback.h"

#include "platform/FileDescriptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <stdexcept>

namespace korvantis::testing {

namespace {

sockaddr_in LoopbackAddress(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

int FreeLoopbackPort()
{
    const FileDescriptor probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.IsOpen()) {
        throw std::runtime_error("Cannot make a socket to find a free port");
    }
    // Port 0 lets the kernel choose a free port; getsockname then overwrites address with the
    // chosen one.
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    if (bind(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("Cannot bind a socket on 127.0.0.1 to find a free port");
    }
    return ntohs(address.sin_port);
}

bool AcceptsConnections(int port)
{
    const FileDescriptor probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.IsOpen()) {
        return false;
    }
    sockaddr_in address = LoopbackAddress(port);
    // A refused connection gives false just as a failed socket does, so callers can poll this.
    return connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace korvantis::testing
