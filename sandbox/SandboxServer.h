#pragma once

// The sandbox marketplace: the seven marketplace requests under "/exch/" with the state
// they change, the admin requests under "/sandbox/", injected faults and a rate limit in
// front, over cpp-httplib.

#include "sandbox/Faults.h"
#include "sandbox/MarketplaceState.h"
#include "sandbox/RateLimit.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace korvantis::sandbox {

struct SandboxOptions {
    std::string Host = "127.0.0.1";
    int Port = 0;  // 0: a free port chosen by the system
    std::string McCode = "sandbox-mc";
    std::string AuthToken = "sandbox-token";
    // Both set: HTTPS with this PEM certificate (chain) and key.
    std::string CertificateFile;
    std::string KeyFile;
    // A JSON file of new orders to offer from the start: {"<store id>": [orders], ...}.
    std::string OrdersFile;
    // A rate limit in force from the start.
    std::optional<RateLimitSettings> RateLimit;
    // The longest wait for the next bytes of a request: a body that stalls longer is refused
    // with 400. Long enough for a slow link.
    std::chrono::seconds ReadTimeout{120};
};

class SandboxServer {
public:
    // Loads the orders file and binds the port; raises std::runtime_error when it cannot.
    explicit SandboxServer(SandboxOptions options);
    ~SandboxServer();
    SandboxServer(const SandboxServer&) = delete;
    SandboxServer& operator=(const SandboxServer&) = delete;

    int Port() const { return port_; }
    bool Secure() const { return !options_.CertificateFile.empty(); }

    // Serves requests until Stop is called; false when listening failed.
    bool Run();
    // Ends Run from another thread; answers that wait out a delay end at once.
    void Stop();

private:
    using Route = nlohmann::json (SandboxServer::*)(const httplib::Request&);

    void Handle(const httplib::Request& request, httplib::Response& response);
    // Answers 429 when the rate limit refuses this marketplace request; true when it did.
    bool RateLimited(const httplib::Request& request, httplib::Response& response);
    void Dispatch(bool admin, const std::string& method, const httplib::Request& request, httplib::Response& response);
    // Applies a fault; true when the request is then to be handled as usual.
    bool ApplyFault(const Fault& fault, const std::string& method, const httplib::Request& request,
                    httplib::Response& response);
    bool Authorized(const httplib::Request& request) const;
    // Counts a marketplace request answered and carries out the deferred requests now due.
    void RequestAnswered();
    // Waits unless the server stops first; false when it stops.
    bool WaitOrStop(std::chrono::milliseconds delay);
    void Log(const std::string& method, const std::string& path, const std::string& outcome, std::size_t bytesIn,
             std::size_t bytesOut);

    // The marketplace requests.
    nlohmann::json DeletePrices(const httplib::Request& request);
    nlohmann::json PostPrices(const httplib::Request& request);
    nlohmann::json GetOrders(const httplib::Request& request);
    nlohmann::json PostExportedOrders(const httplib::Request& request);
    nlohmann::json PostStatusChange(const httplib::Request& request);
    nlohmann::json PostNetwork(const httplib::Request& request);
    nlohmann::json PostPoint(const httplib::Request& request);

    // The admin requests.
    nlohmann::json GetState(const httplib::Request& request);
    nlohmann::json SeedOrders(const httplib::Request& request);
    nlohmann::json ResetState(const httplib::Request& request);
    nlohmann::json AddFault(const httplib::Request& request);
    nlohmann::json ClearFaults(const httplib::Request& request);
    nlohmann::json SetRateLimit(const httplib::Request& request);
    nlohmann::json ClearRateLimit(const httplib::Request& request);

    struct RouteEntry {
        const char* Method;
        const char* Path;
        Route Handler;
    };
    static const RouteEntry MarketplaceRoutes[];
    static const RouteEntry AdminRoutes[];

    SandboxOptions options_;
    std::unique_ptr<httplib::Server> server_;
    int port_ = -1;
    MarketplaceState state_;
    FaultList faults_;
    RateLimit rateLimit_;
    // Requests a fault answered but left to be carried out later, with the answered requests
    // still to come before that.
    struct DeferredRequest {
        std::string Method;
        std::unique_ptr<httplib::Request> Request;
        std::size_t RequestsLeft = 0;
    };
    std::mutex deferredMutex_;
    std::vector<DeferredRequest> deferred_;
    std::mutex logMutex_;
    std::mutex stopMutex_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
};

}  // namespace korvantis::sandbox
