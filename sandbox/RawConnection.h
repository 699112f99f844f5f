#pragma once

// Writing on a request's connection past cpp-httplib, for the answers it cannot give: a
// status line of our own, any bytes, or a connection dropped without an answer.

#include <openssl/types.h>

#include <optional>
#include <string_view>

namespace httplib {
struct Request;
}

namespace korvantis::sandbox {

class RawConnection {
public:
    // The connection a request came on; nullopt when it cannot be found.
    static std::optional<RawConnection> Of(const httplib::Request& request);

    // Writes the bytes as they are (through TLS on an HTTPS connection); false when the peer is gone.
    bool Write(std::string_view bytes) const;
    // Ends the connection both ways; what cpp-httplib writes after this goes nowhere.
    void Close() const;

private:
    RawConnection(int socket, SSL* tls) : socket_(socket), tls_(tls) {}

    int socket_;
    SSL* tls_;
};

}  // namespace korvantis::sandbox
