#pragma once

// The sandbox marketplace program, started for a test on a free loopback port, and the
// TLS material to run it over HTTPS.

#include "platform/ChildProcess.h"
#include "platform/HttpClient.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace korvantis::testing {

// A test certificate authority and a server certificate signed by it, made with the
// openssl command line.
struct TestCertificates {
    std::filesystem::path CaFile;
    std::filesystem::path CertificateFile;
    std::filesystem::path KeyFile;
};

// Makes the authority and a server certificate for `subjectAltNames` (openssl's form)
// in `folder`, valid for `serverDays` from now (a negative number: expired as long ago);
// raises std::runtime_error when openssl fails.
TestCertificates MakeTestCertificates(const std::filesystem::path& folder,
                                      const std::string& subjectAltNames = "DNS:localhost,IP:127.0.0.1",
                                      int serverDays = 2);

// Makes a server certificate for localhost and 127.0.0.1 that no authority signed but itself;
// CaFile names the certificate itself.
TestCertificates MakeSelfSignedCertificate(const std::filesystem::path& folder);

struct SandboxSettings {
    std::string McCode = "test-mc";
    std::string AuthToken = "test-token";
    // Both set: the sandbox answers HTTPS with this certificate.
    std::filesystem::path CertificateFile;
    std::filesystem::path KeyFile;
    // The authority the fixture trusts for its own requests over HTTPS.
    std::filesystem::path CaFile;
    // New orders offered from the start: {"<store id>": [orders], ...}.
    std::filesystem::path OrdersFile;
};

// The settings of a sandbox that answers HTTPS with the certificate and trusts its authority.
SandboxSettings SecureSandboxSettings(const TestCertificates& certificates);

// One running korvantis-sandbox. Started and answering when constructed; stopped with
// SIGTERM (and waited for) when destroyed.
class SandboxProcess {
public:
    explicit SandboxProcess(SandboxSettings settings = {});
    ~SandboxProcess();
    SandboxProcess(const SandboxProcess&) = delete;
    SandboxProcess& operator=(const SandboxProcess&) = delete;

    int Port() const { return port_; }
    // "http://127.0.0.1:<port>", or https with a certificate.
    std::string BaseUrl() const;
    const SandboxSettings& Settings() const { return settings_; }

    // The URL of a marketplace path with the accepted MC code; `moreQuery` is appended after "&".
    std::string MarketplaceUrl(const std::string& path, const std::string& moreQuery = "") const;
    // Sends a marketplace request with the accepted MC code and auth token.
    HttpAnswer Send(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& moreQuery = "") const;

    // Admin requests; each raises std::runtime_error unless the sandbox answers 200.
    void SeedOrders(const std::string& storeId, const nlohmann::json& orders) const;
    nlohmann::json State() const;
    // How the last marketplace request came on the wire: method, version, target, path,
    // headers ([name, value] pairs) and body.
    nlohmann::json LastRequest() const;
    void InjectFault(const nlohmann::json& fault) const;
    void ClearFaults() const;
    // Puts a rate limit in front of the marketplace: {"rate": N, "burst": B, "retry_after": S}.
    void SetRateLimit(const nlohmann::json& limit) const;
    void ClearRateLimit() const;
    void Reset() const;

    // What the sandbox has written to its log (stderr) so far.
    std::string LogText() const;

private:
    nlohmann::json Admin(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) const;
    void Stop() noexcept;

    SandboxSettings settings_;
    std::filesystem::path folder_;
    std::optional<ChildProcess> process_;
    int port_ = 0;
};

// Percent-encodes every byte but letters, digits and "-._~", for query values of test requests.
std::string UrlEncoded(const std::string& text);

// The value of the first header of a recorded request with this name (any case), if any.
std::optional<std::string> RecordedHeader(const nlohmann::json& request, const std::string& name);

}  // namespace korvantis::testing
