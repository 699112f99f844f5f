/*
 * Starts the sandbox program as a child process, learns its port from the first line it prints,
 * and talks to it over HTTP or HTTPS. Marketplace requests go through Send, which adds the MC code
 * and token and hands back whatever answer came. Control requests go through Admin, which turns a
 * failed answer into an exception. The child's log lives in a temporary folder that is deleted
 * when the child is stopped, so the log has to be read before that. The certificate functions call
 * the openssl command line and are independent of a running sandbox.
 */
#include "tests/support/Sandbox.h"

#include "platform/Text.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TextFile.h"

#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvantis::testing {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* SandboxProgram = KORVANTIS_BIN_DIR "/korvantis-sandbox";
// Safeguards against a sandbox that never starts or never stops, not measures of speed.
constexpr auto StartLimit = std::chrono::seconds(60);
constexpr auto StopLimit = std::chrono::seconds(30);

std::string Quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

// The command goes through a shell, which is why callers quote their paths. Output is appended, so
// the log in `folder` keeps the text of each openssl step, and the exception names that log.
void RunOpenssl(const std::string& arguments, const fs::path& folder)
{
    const fs::path log = folder / "openssl.log";
    const std::string command = "openssl " + arguments + " >> " + Quoted(log) + " 2>&1";
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("openssl failed: " + command + " (see " + log.string() + ")");
    }
}

}  // namespace

// Works in three steps that depend on each other: a self-signed authority, a key with a signing
// request for the server, and the authority's signature on that request. The helper files (ca.key,
// server.csr, server.ext) stay in `folder` beside the three that are returned.
TestCertificates MakeTestCertificates(const fs::path& folder, const std::string& subjectAltNames, int serverDays)
{
    fs::create_directories(folder);
    TestCertificates certificates{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
    const fs::path caKey = folder / "ca.key";
    const fs::path request = folder / "server.csr";
    const fs::path extensions = folder / "server.ext";
    const std::string curve = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    RunOpenssl("req -x509 " + curve + "-keyout " + Quoted(caKey) + " -out " + Quoted(certificates.CaFile) +
                   " -days 2 -subj '/CN=Korvantis Test Authority'"
                   " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'",
               folder);
    RunOpenssl("req " + curve + "-keyout " + Quoted(certificates.KeyFile) + " -out " + Quoted(request) +
                   " -subj '/CN=Korvantis Test Server'",
               folder);
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before openssl reads it below.
    std::ofstream(extensions) << "subjectAltName=" << subjectAltNames
                              << "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                 "extendedKeyUsage=serverAuth\n";
    // The server's extensions come from the extension file, as the request carries none.
    // `-CAcreateserial` makes the authority's serial number file when there is none yet.
    RunOpenssl("x509 -req -in " + Quoted(request) + " -CA " + Quoted(certificates.CaFile) + " -CAkey " +
                   Quoted(caKey) + " -CAcreateserial -days " + std::to_string(serverDays) + " -out " +
                   Quoted(certificates.CertificateFile) +
                   " -extfile " + Quoted(extensions),
               folder);
    return certificates;
}

TestCertificates MakeSelfSignedCertificate(const fs::path& folder)
{
    fs::create_directories(folder);
    TestCertificates certificate{folder / "server.pem", folder / "server.pem", folder / "server.key"};
    RunOpenssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   Quoted(certificate.KeyFile) + " -out " + Quoted(certificate.CertificateFile) +
                   " -days 2 -subj '/CN=Korvantis Self-Signed Server'"
                   " -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1' -addext 'basicConstraints=CA:FALSE'",
               folder);
    return certificate;
}

SandboxSettings SecureSandboxSettings(const TestCertificates& certificates)
{
    SandboxSettings settings;
    settings.CertificateFile = certificates.CertificateFile;
    settings.KeyFile = certificates.KeyFile;
    settings.CaFile = certificates.CaFile;
    return settings;
}

// Port 0 leaves the choice of a free port to the sandbox, so several can run side by side. A
// constructor that throws gets no destructor call, so each failure handled here removes the
// folder, and the process if there is one, before raising.
SandboxProcess::SandboxProcess(SandboxSettings settings) : settings_(std::move(settings))
{
    folder_ = MakeTemporaryFolder("korvantis-sandbox");
    std::vector<std::string> arguments = {SandboxProgram, "--port", "0", "--mc", settings_.McCode,
                                          "--token", settings_.AuthToken};
    if (!settings_.CertificateFile.empty()) {
        arguments.insert(arguments.end(),
                         {"--tls", settings_.CertificateFile.string(), settings_.KeyFile.string()});
    }
    if (!settings_.OrdersFile.empty()) {
        arguments.insert(arguments.end(), {"--orders", settings_.OrdersFile.string()});
    }
    try {
        process_.emplace(ChildProcessSettings{.Command = arguments,
                                              .Output = ChildOutput::Pipe,
                                              .ErrorFile = folder_ / "sandbox.log"});
    } catch (...) {
        // There is no process to stop at this point, just the folder made above.
        fs::remove_all(folder_);
        throw;
    }
    // No line within the limit becomes an empty text. std::stoi raises on that as it does on text
    // that does not start with a number, so both cases end in the same error below.
    const std::string firstLine = process_->ReadLine(StartLimit).value_or("");
    try {
        port_ = std::stoi(firstLine);
    } catch (const std::exception&) {
        // Read before Stop, which deletes the folder that holds the log.
        std::string log = LogText();
        Stop();
        throw std::runtime_error("The sandbox did not report its port (first line \"" + firstLine + "\"); its log: " + log);
    }

    // The port listens before it is printed; this only makes sure connections are taken.
    // (A TCP connection, not a request: a test may give the sandbox a certificate that the
    // fixture cannot verify.)
    const auto deadline = std::chrono::steady_clock::now() + StartLimit;
    while (!AcceptsConnections(port_)) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::string log = LogText();
            Stop();
            throw std::runtime_error("The sandbox does not take connections on port " + std::to_string(port_) +
                                     "; its log: " + log);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

SandboxProcess::~SandboxProcess()
{
    Stop();
}

// Serves the destructor and the failure paths of the constructor. The process goes first, since
// its log is in the folder deleted afterwards. The error code overload keeps a failed removal from
// raising, which would end the program in a noexcept function.
void SandboxProcess::Stop() noexcept
{
    if (process_) {
        process_->Stop(SIGTERM, StopLimit);
        process_.reset();
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

std::string SandboxProcess::BaseUrl() const
{
    const std::string scheme = settings_.CertificateFile.empty() ? "http" : "https";
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

// With the default MC code, path "/orders" and `moreQuery` "page=2" give
// "<base>/orders?mc=test-mc&page=2". Both texts are inserted as they are, so `path` must have no
// query of its own and values with special characters go through UrlEncoded first.
std::string SandboxProcess::MarketplaceUrl(const std::string& path, const std::string& moreQuery) const
{
    std::string url = BaseUrl() + path + "?mc=" + settings_.McCode;
    return moreQuery.empty() ? url : url + "&" + moreQuery;
}

// Does not check the status or whether an answer was received: the caller gets the HttpAnswer as
// it is and can test error answers too.
HttpAnswer SandboxProcess::Send(const std::string& method, const std::string& path, const std::string& body,
                                const std::string& moreQuery) const
{
    HttpRequest request;
    request.Method = method;
    request.Url = MarketplaceUrl(path, moreQuery);
    request.Headers = {{"auth_token", settings_.AuthToken}};
    request.Body = body;
    request.CaFile = settings_.CaFile.string();
    request.Proxy = "";  // the sandbox on loopback, whatever proxy the environment names
    return SendHttpRequest(request);
}

// Sends neither MC code nor token. A request without an answer and an answer other than 200 raise
// different messages, so a test's output shows which one happened.
json SandboxProcess::Admin(const std::string& method, const std::string& path, const json& body) const
{
    HttpRequest request;
    request.Method = method;
    request.Url = BaseUrl() + path;
    // A null body means no body; dump() would send the four letters "null".
    const std::string text = body.is_null() ? std::string() : body.dump();
    request.Body = text;
    request.CaFile = settings_.CaFile.string();
    request.Proxy = "";
    HttpAnswer answer = SendHttpRequest(request);
    if (!answer.Received) {
        throw std::runtime_error("Sandbox admin request " + method + " " + path + " failed: " + answer.Error);
    }
    if (answer.StatusCode != 200) {
        throw std::runtime_error("Sandbox admin request " + method + " " + path + " answered " +
                                 std::to_string(answer.StatusCode) + ": " + answer.Body);
    }
    // An answer of 200 must still carry JSON, for the DELETE requests too: parse raises on an
    // empty body.
    return json::parse(answer.Body);
}

void SandboxProcess::SeedOrders(const std::string& storeId, const json& orders) const
{
    // The nested braces build an object with one key: store "7" is sent as {"7": orders}.
    Admin("POST", "/sandbox/orders", {{storeId, orders}});
}

json SandboxProcess::State() const
{
    return Admin("GET", "/sandbox/state");
}

json SandboxProcess::LastRequest() const
{
    // `at` raises when the state has no such key, rather than handing back a null.
    return State().at("last_request");
}

void SandboxProcess::InjectFault(const json& fault) const
{
    Admin("POST", "/sandbox/faults", fault);
}

void SandboxProcess::ClearFaults() const
{
    Admin("DELETE", "/sandbox/faults");
}

void SandboxProcess::SetRateLimit(const json& limit) const
{
    Admin("POST", "/sandbox/rate_limit", limit);
}

void SandboxProcess::ClearRateLimit() const
{
    Admin("DELETE", "/sandbox/rate_limit");
}

void SandboxProcess::Reset() const
{
    Admin("POST", "/sandbox/reset");
}

std::string SandboxProcess::LogText() const
{
    return ReadFile(folder_ / "sandbox.log");
}

std::string UrlEncoded(const std::string& text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    // The unsigned type matters for bytes from 0x80 up: as negative values they would be invalid
    // for isalnum and would index outside `digits`. A space (0x20) becomes "%20", and the byte
    // 0xE9 becomes "%E9" from its high half 14 and low half 9.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded += {'%', digits[c >> 4], digits[c & 0x0F]};
        }
    }
    return encoded;
}

std::optional<std::string> RecordedHeader(const json& request, const std::string& name)
{
    for (const json& header : request.at("headers")) {
        // HTTP header names are case-insensitive, so "Auth_Token" on the wire matches "auth_token"
        // here.
        if (EqualsIgnoringAsciiCase(header.at(0).get<std::string>(), name)) {
            return header.at(1).get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace korvantis::testing
