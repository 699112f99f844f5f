#pragma once

// A small forward proxy on loopback, as an office's proxy stands between the service and the
// marketplace: CONNECT tunnels for HTTPS and absolute-form requests for plain HTTP, to
// loopback targets only, one target per connection.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvantis::testing {

struct ForwardProxySettings {
    // Both given: a request without this user and password (Basic) is answered 407.
    std::string User;
    std::string Password;
    // A target port here is reached at the port it maps to, so that a port nobody listens on
    // directly leads to a server through the proxy alone.
    std::map<int, int> PortMap;
};

class ForwardProxy {
public:
    // Listening when constructed; every connection is ended and its thread joined when destroyed.
    explicit ForwardProxy(ForwardProxySettings settings = {});
    ~ForwardProxy();
    ForwardProxy(const ForwardProxy&) = delete;
    ForwardProxy& operator=(const ForwardProxy&) = delete;

    int Port() const { return port_; }
    // "http://127.0.0.1:<port>", with "user:password@" when given.
    std::string Url(const std::string& userAndPassword = "") const;

    // The request lines it took, in order ("CONNECT 127.0.0.1:443 HTTP/1.1", "POST http://..."),
    // the refused ones (407) among them.
    std::vector<std::string> Requests() const;
    // How many it answered 407.
    int AuthenticationRefusals() const { return refusals_.load(); }

private:
    void Accept();
    void Serve(int client);

    ForwardProxySettings settings_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> refusals_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace korvantis::testing
