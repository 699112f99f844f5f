#include "tests/support/ForwardProxy.h"

#include "platform/FileDescriptor.h"
#include "platform/Text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace korvantis::testing {

namespace {

// The longest request head taken.
constexpr std::size_t kLongestHead = 64 * 1024;

// Packs three bytes into 24 bits and writes them as four 6-bit letters, with '=' for each byte
// missing from the last group: "a:b" gives "YTpi" and "a:" gives "YTo=".
std::string Base64(std::string_view bytes)
{
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t index = 0; index < bytes.size(); index += 3) {
        // Without the cast a byte from 0x80 up could be negative as a char and would set the bits
        // above its own eight.
        std::uint32_t group = static_cast<unsigned char>(bytes[index]) << 16;
        if (index + 1 < bytes.size()) {
            group |= static_cast<unsigned char>(bytes[index + 1]) << 8;
        }
        if (index + 2 < bytes.size()) {
            group |= static_cast<unsigned char>(bytes[index + 2]);
        }
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += index + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        text += index + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return text;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into an
// error return, where SIGPIPE would end the whole test process. Empty input succeeds without a
// call.
bool SendAll(int socket, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Failure to make the socket or to connect comes back as a descriptor that is not open, which
// Serve answers with 502.
FileDescriptor ConnectToLoopback(int port)
{
    FileDescriptor connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!connection.IsOpen() ||
        connect(connection.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return FileDescriptor();
    }
    return connection;
}

// Waits until the socket can be read or the proxy stops; false when it stops.
bool AwaitReadable(int socket, int wake)
{
    // A hang-up on the socket also ends the wait and counts as readable, so the caller's recv sees
    // the end. When both are ready, the stop wins.
    pollfd watched[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
    while (poll(watched, 2, -1) < 0) {
    }
    return (watched[1].revents & POLLIN) == 0;
}

// The value of a header in a request head, if any.
std::optional<std::string> HeadValue(std::string_view head, std::string_view name)
{
    // Starting at the first line break skips the request line. The first header of that name wins,
    // and the blank line at the end has no colon and so never matches.
    std::size_t lineStart = head.find("\r\n");
    while (lineStart != std::string_view::npos && lineStart + 2 < head.size()) {
        lineStart += 2;
        const std::size_t lineEnd = head.find("\r\n", lineStart);
        const std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && EqualsIgnoringAsciiCase(line.substr(0, colon), name)) {
            return std::string(Trim(line.substr(colon + 1)));
        }
        lineStart = lineEnd;
    }
    return std::nullopt;
}

// "host:port" of a loopback target; none for any other host.
std::optional<int> LoopbackPort(std::string_view authority)
{
    // The port must be written out: "localhost" alone gives none, which Serve answers with 403.
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view host = authority.substr(0, colon);
    if (host != "127.0.0.1" && host != "localhost") {
        return std::nullopt;
    }
    // stoi throws on an empty, non-numeric or too large port; that too counts as no target.
    try {
        return std::stoi(std::string(authority.substr(colon + 1)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Copies bytes both ways until one side closes or the proxy stops.
void Relay(int client, int target, int wake)
{
    pollfd watched[3] = {{client, POLLIN, 0}, {target, POLLIN, 0}, {wake, POLLIN, 0}};
    char buffer[16384];
    for (;;) {
        if (poll(watched, 3, -1) < 0) {
            continue;
        }
        if ((watched[2].revents & POLLIN) != 0) {
            return;
        }
        for (int side = 0; side < 2; ++side) {
            // poll reports POLLHUP and POLLERR unasked. They are taken to recv as well, which
            // hands over bytes still waiting or returns the end or error that finishes the relay.
            if ((watched[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t count = recv(watched[side].fd, buffer, sizeof buffer, 0);
            // count is tested first, since -1 cast to size_t would be a huge length. `1 - side` is
            // the opposite socket.
            if (count <= 0 || !SendAll(watched[1 - side].fd, std::string_view(buffer, static_cast<std::size_t>(count)))) {
                return;
            }
        }
    }
}

}  // namespace

ForwardProxy::ForwardProxy(ForwardProxySettings settings) : settings_(std::move(settings))
{
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left 0, so bind picks a free one and getsockname writes it back into address.
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0) {
        // The destructor does not run when a constructor throws. The pipe is the last step tried,
        // so only the listener can be open here.
        if (listener_ >= 0) {
            close(listener_);
        }
        throw std::runtime_error("The test proxy cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because the thread uses listener_ and wake_ at once.
    acceptor_ = std::thread([this] { Accept(); });
}

ForwardProxy::~ForwardProxy()
{
    stopping_ = true;
    static_cast<void>(write(wake_[1], "x", 1));
    // The acceptor is joined first: only it adds to workers_, so the list is final when the loop
    // walks it. The descriptors are closed after all joins, as the threads poll them until they
    // end.
    acceptor_.join();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

// The credentials go in as written; characters reserved in URLs must already be escaped by the
// caller.
std::string ForwardProxy::Url(const std::string& userAndPassword) const
{
    return "http://" + (userAndPassword.empty() ? std::string() : userAndPassword + "@") + "127.0.0.1:" +
           std::to_string(port_);
}

std::vector<std::string> ForwardProxy::Requests() const
{
    // Returns a copy made under the lock, as workers may be adding lines meanwhile.
    std::lock_guard lock(mutex_);
    return requests_;
}

void ForwardProxy::Accept()
{
    while (AwaitReadable(listener_, wake_[0])) {
        const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            // Needs no lock: until the destructor has joined this thread, nothing else touches
            // workers_. Finished workers stay in it until then.
            workers_.emplace_back([this, client] { Serve(client); });
        }
    }
}

void ForwardProxy::Serve(int clientSocket)
{
    // Owns the socket, so each return below closes the connection.
    const FileDescriptor client(clientSocket);
    std::string received;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    // The end of the head is sought before the size is checked, so a head completed by the last
    // read still counts. The limit is tested between reads, so received can pass it by up to 4095
    // bytes.
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos && received.size() < kLongestHead) {
        if (!AwaitReadable(client.Get(), wake_[0])) {
            return;
        }
        const ssize_t count = recv(client.Get(), buffer, sizeof buffer, 0);
        if (count <= 0) {
            return;
        }
        received.append(buffer, static_cast<std::size_t>(count));
    }
    if (headEnd == std::string::npos) {
        return;
    }
    // The head keeps its closing blank line. What was read beyond it, such as the start of a body,
    // is in rest and must be sent on before Relay, which sees only new bytes.
    const std::string head = received.substr(0, headEnd + 4);
    const std::string rest = received.substr(headEnd + 4);
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    {
        std::lock_guard lock(mutex_);
        // Recorded before any check, so malformed and refused requests are listed too.
        requests_.push_back(requestLine);
    }
    const std::size_t firstBlank = requestLine.find(' ');
    // With no first blank, npos + 1 wraps to 0 and the search is harmless; the test below catches
    // both cases.
    const std::size_t secondBlank = requestLine.find(' ', firstBlank + 1);
    if (firstBlank == std::string::npos || secondBlank == std::string::npos) {
        SendAll(client.Get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    const std::string method = requestLine.substr(0, firstBlank);
    const std::string target = requestLine.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    const std::string version = requestLine.substr(secondBlank + 1);

    // User "a" with password "b" must send "Basic YTpi". A missing header is an empty optional,
    // which differs from any string and so gets 407 as well.
    if (!settings_.User.empty() &&
        HeadValue(head, "Proxy-Authorization") != "Basic " + Base64(settings_.User + ":" + settings_.Password)) {
        ++refusals_;
        SendAll(client.Get(), "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                              "realm=\"office\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }

    const bool tunnel = method == "CONNECT";
    std::string authority = target;
    std::string originTarget;
    if (!tunnel) {
        if (!target.starts_with("http://")) {
            SendAll(client.Get(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const std::size_t pathStart = target.find('/', 7);
        authority = target.substr(7, pathStart == std::string::npos ? std::string::npos : pathStart - 7);
        originTarget = pathStart == std::string::npos ? "/" : target.substr(pathStart);
    }
    const std::optional<int> port = LoopbackPort(authority);
    if (!port) {
        SendAll(client.Get(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // Only the connection uses the mapped port; the Host header and the recorded request line keep
    // the one asked for.
    const auto mapped = settings_.PortMap.find(*port);
    const FileDescriptor upstream = ConnectToLoopback(mapped == settings_.PortMap.end() ? *port : mapped->second);
    if (!upstream.IsOpen()) {
        SendAll(client.Get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (tunnel) {
        // The 200 must come before any byte of the target, since the client takes what follows it
        // as the tunnel's content.
        if (!SendAll(client.Get(), "HTTP/1.1 200 Connection established\r\n\r\n") || !SendAll(upstream.Get(), rest)) {
            return;
        }
    } else {
        // The head goes on in origin form, without what was meant for the proxy alone.
        std::string forwarded = method + " " + originTarget + " " + version + "\r\n";
        std::size_t lineStart = head.find("\r\n") + 2;
        // headEnd + 2 is where the blank line starts, so the loop stops after the last header, and
        // does not run at all when there are none. The blank line is put back when sending.
        while (lineStart < headEnd + 2) {
            const std::size_t lineEnd = head.find("\r\n", lineStart);
            const std::string line = head.substr(lineStart, lineEnd - lineStart);
            const std::string name = line.substr(0, line.find(':'));
            if (!EqualsIgnoringAsciiCase(name, "Proxy-Authorization") &&
                !EqualsIgnoringAsciiCase(name, "Proxy-Connection")) {
                forwarded += line + "\r\n";
            }
            lineStart = lineEnd + 2;
        }
        if (!SendAll(upstream.Get(), forwarded + "\r\n" + rest)) {
            return;
        }
    }
    // Later requests on this connection go to the same target unchanged and are not recorded.
    Relay(client.Get(), upstream.Get(), wake_[0]);
}

}  // namespace korvantis::testing
