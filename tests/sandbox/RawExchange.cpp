/*
 * Writes one HTTP request straight to a loopback socket and splits the answer into status, headers
 * and body. SendRawRequest puts the request together, connects, sends it, reads until the other
 * side closes and only then parses the whole text. The request asks for the connection to be
 * closed, because the end of the stream, not a length, marks the end of the answer.
 */
#include "tests/sandbox/RawExchange.h"

#include "platform/FileDescriptor.h"
#include "platform/Text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace korvantis::testing {

namespace {

// A safeguard against a sandbox that never answers, not a measure of speed.
constexpr time_t ReadLimitSeconds = 30;

FileDescriptor ConnectToLoopback(int port)
{
    FileDescriptor connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.IsOpen()) {
        throw std::runtime_error("Cannot make a socket for a raw request");
    }
    // Without this a recv on a silent connection would block for good. With it recv gives up with
    // -1 after 30 s without data, which ReceiveUntilClosed turns into an exception.
    const timeval readLimit{ReadLimitSeconds, 0};
    setsockopt(connection.Get(), SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(connection.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("Cannot connect to 127.0.0.1 port " + std::to_string(port));
    }
    return connection;
}

void SendAll(const FileDescriptor& connection, std::string_view bytes)
{
    // send may take fewer bytes than it is given: if 200 of 300 are taken, the next round sends
    // the remaining 100.
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the sandbox has closed would raise SIGPIPE
        // and end the whole test program instead of returning an error.
        const ssize_t sent = send(connection.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            throw std::runtime_error("The raw request could not be sent");
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

std::string ReceiveUntilClosed(const FileDescriptor& connection)
{
    std::string received;
    char buffer[4096];
    ssize_t count = 0;
    // A count of 0 means that the other side closed the connection, the normal end; a negative one
    // is an error or the time limit.
    while ((count = recv(connection.Get(), buffer, sizeof buffer, 0)) > 0) {
        received.append(buffer, static_cast<std::size_t>(count));
    }
    if (count < 0) {
        throw std::runtime_error("The raw answer did not end within " + std::to_string(ReadLimitSeconds) +
                                 " s; so far: " + received);
    }
    return received;
}

RawAnswer ParseAnswer(const std::string& text)
{
    const std::size_t headEnd = text.find("\r\n\r\n");
    // Twelve characters are the shortest start that holds a status, as in "HTTP/1.1 200". The code
    // below relies on this and on the empty line being found.
    if (!text.starts_with("HTTP/1.") || headEnd == std::string::npos || text.size() < 12) {
        throw std::runtime_error("Not an HTTP answer: \"" + text + "\"");
    }
    RawAnswer answer;
    answer.StatusCode = std::stoi(text.substr(9, 3));
    answer.Body = text.substr(headEnd + 4);
    // Skips the status line. For "HTTP/1.1 200 OK" followed directly by the empty line, headEnd is
    // 15 and lineStart 17, so the loop does not run and the headers stay empty.
    std::size_t lineStart = text.find("\r\n") + 2;
    while (lineStart < headEnd) {
        // Always finds an end, as the last header line ends at headEnd itself; the step past it
        // then ends the loop.
        const std::size_t lineEnd = text.find("\r\n", lineStart);
        const std::string_view line = std::string_view(text).substr(lineStart, lineEnd - lineStart);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            throw std::runtime_error("A header line without a colon: \"" + std::string(line) + "\"");
        }
        // Split at the first colon, so a value with colons of its own stays whole. Repeated
        // headers are kept in the order they came.
        answer.Headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
        lineStart = lineEnd + 2;
    }
    return answer;
}

}  // namespace

std::optional<std::string> RawAnswer::Header(const std::string& name) const
{
    for (const auto& [headerName, value] : Headers) {
        if (EqualsIgnoringAsciiCase(headerName, name)) {
            return value;
        }
    }
    return std::nullopt;
}

RawAnswer SendRawRequest(const SandboxProcess& sandbox, const std::string& method, const std::string& path,
                         const std::string& body, const std::string& httpVersion)
{
    // The path must carry no query, as one is appended. Content-Length counts the bytes of the
    // body, which is 0 for an empty one.
    const std::string request = method + " " + path + "?mc=" + sandbox.Settings().McCode + " " + httpVersion +
                                "\r\nHost: 127.0.0.1\r\nConnection: close\r\nauth_token: " +
                                sandbox.Settings().AuthToken + "\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const FileDescriptor connection = ConnectToLoopback(sandbox.Port());
    SendAll(connection, request);
    return ParseAnswer(ReceiveUntilClosed(connection));
}

}  // namespace korvantis::testing
