/*
 * Takes HTTP requests through catch-all handlers, puts them through checks in a fixed order and
 * answers from tables of member functions. A pre-routing step saves the request as it came in a
 * thread-local before altering it for cpp-httplib, and the handler takes that copy on the same
 * thread. A marketplace request meets the HAProxy-like refusal, the rate limit, recording, faults
 * and authorization in that order, while an admin request goes straight to its route. A fault may
 * answer on the raw connection and leave the request to be carried out after later ones. The
 * deferred list, the log and the stop flag have a mutex each.
 */
#include "sandbox/SandboxServer.h"

#include "platform/Text.h"
#include "sandbox/BodyChecks.h"
#include "sandbox/RawConnection.h"

#include <httplib.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <span>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace korvantis::sandbox {

namespace {

using nlohmann::json;

// A request as it came on the wire, taken before cpp-httplib is helped to read its body.
struct WireRequest {
    std::string Method;
    std::string Version;
    std::string Target;
    json Headers = json::array();
};

// Filled by the pre-routing step and taken by the handler, both on the connection's thread.
thread_local WireRequest incomingRequest;
// Set by the handler, so that the logger knows an answer the HTTP layer gave by itself (a body
// that did not arrive in time, a request it could not read): those are logged there.
thread_local bool answerLogged = false;

// cpp-httplib adds these four to the headers it parsed. They describe the socket, not what the
// client sent, so they are kept out of the recorded headers.
bool IsAddressPseudoHeader(const std::string& name)
{
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

bool ExpectsBody(const std::string& method)
{
    return method == "POST" || method == "PUT" || method == "PATCH";
}

bool CarriesNoBodyForHttplib(const std::string& method)
{
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Runs before the body is read. The copy has to be taken before the changes below, so that an
// added Content-Length or a changed method does not show in the recorded request, and Handle can
// route by the client's own method.
httplib::Server::HandlerResponse PrepareRequest(const httplib::Request& request)
{
    incomingRequest = WireRequest{request.method, request.version, request.target, json::array()};
    for (const auto& [name, value] : request.headers) {
        if (!IsAddressPseudoHeader(name)) {
            incomingRequest.Headers.push_back({name, value});
        }
    }
    // The request object is cpp-httplib's own, not const; it is adjusted before its body is read.
    auto& adjustable = const_cast<httplib::Request&>(request);
    const bool hasLength = request.has_header("Content-Length");
    const bool chunked = request.get_header_value("Transfer-Encoding") == "chunked";
    if (ExpectsBody(request.method) && !hasLength && !chunked) {
        // Without a length cpp-httplib would read the body until the client closes.
        adjustable.set_header("Content-Length", "0");
    }
    // A GET with Content-Length: 12 or with chunks becomes a POST here and its body is read; with
    // a length of 0, or none, it stays a GET. Both end in the same handler, which is registered
    // for each method.
    if (CarriesNoBodyForHttplib(request.method) && ((hasLength && request.get_header_value("Content-Length") != "0") || chunked)) {
        // cpp-httplib reads no body for these; read as a POST, dispatched under its own method.
        adjustable.method = "POST";
    }
    // Unhandled lets cpp-httplib go on to read the body and call the handler; Handled would end
    // the request here.
    return httplib::Server::HandlerResponse::Unhandled;
}

// HAProxy (2.5 and later), often found in front of a marketplace, refuses an HTTP/1.0 GET, HEAD
// or DELETE that carries a body (a Content-Length other than 0, or chunks) with 413, and so
// does the sandbox in front of its marketplace.
bool RefusedLikeHaproxy(const WireRequest& wire)
{
    if (wire.Version != "HTTP/1.0" || (wire.Method != "GET" && wire.Method != "HEAD" && wire.Method != "DELETE")) {
        return false;
    }
    // The headers are still in the client's spelling, hence the comparison without regard to case.
    // An HTTP/1.0 GET with "content-length: 5" is refused and one with "Content-Length: 0" is not,
    // while a Transfer-Encoding is enough whatever its value.
    for (const auto& header : wire.Headers) {
        const std::string name = header.at(0).get<std::string>();
        const std::string value = header.at(1).get<std::string>();
        if ((EqualsIgnoringAsciiCase(name, "Content-Length") && Trim(value) != "0") ||
            EqualsIgnoringAsciiCase(name, "Transfer-Encoding")) {
            return true;
        }
    }
    return false;
}

// The refusal as HAProxy words it; it closes the connection after it.
Fault HaproxyRefusal()
{
    // Content-Length and "Connection: close" are left out of the headers because RawAnswer adds
    // them. The Status must be set, or ApplyFault would send nothing and let the request through.
    Fault refusal;
    refusal.Status = 413;
    refusal.Reason = "Payload Too Large";
    refusal.Headers = {{"Content-Type", "text/html"}, {"Cache-Control", "no-cache"}};
    refusal.Body = "<html><body><h1>413 Payload Too Large</h1>\nRequest entity is too large.\n</body></html>\n";
    return refusal;
}

// Joins two sources: the method, version, target and headers come from the copy made before
// routing, the path and body from cpp-httplib's request, whose body had not been read when the
// copy was made.
json WireRequestJson(const WireRequest& wire, const httplib::Request& request)
{
    return {
        {"method", wire.Method}, {"version", wire.Version}, {"target", wire.Target},
        {"path", request.path},  {"headers", wire.Headers}, {"body", request.body},
    };
}

// Compact, on one line. Bytes that are not valid UTF-8 become the replacement character; with the
// library's default handler dump would throw on them, and recorded request bodies may hold such
// bytes.
std::string Dump(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void Answer(httplib::Response& response, int status, const json& body)
{
    response.status = status;
    response.set_content(Dump(body), "application/json");
}

void AnswerError(httplib::Response& response, int status, const std::string& message)
{
    Answer(response, status, {{"result", "error"}, {"message", message}});
}

// What the count stands for depends on the route: items received, items changed, faults waiting,
// or 0 when something was cleared.
json Ok(std::size_t count)
{
    return {{"result", "ok"}, {"count", count}};
}

// The bytes of a fault's answer: its status line, its headers and its body.
std::string RawAnswer(const Fault& fault)
{
    std::string text = fault.HttpVersion + " " + std::to_string(fault.Status.value_or(200)) + " " + fault.Reason + "\r\n";
    bool hasType = false;
    bool hasLength = false;
    // The fault's headers go out as given and in their order; the two flags only keep the defaults
    // below from being added a second time.
    for (const auto& [name, value] : fault.Headers) {
        hasType = hasType || EqualsIgnoringAsciiCase(name, "Content-Type");
        hasLength = hasLength || EqualsIgnoringAsciiCase(name, "Content-Length");
        text += name + ": " + value + "\r\n";
    }
    if (!hasType && !fault.Body.empty()) {
        text += "Content-Type: application/json\r\n";
    }
    // A Content-Length given by the fault is sent without being compared with the body. Without
    // one the body's size is stated, which is 0 for an empty body.
    if (!hasLength) {
        text += "Content-Length: " + std::to_string(fault.Body.size()) + "\r\n";
    }
    text += "Connection: close\r\n\r\n";
    return text + fault.Body;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("The orders file \"" + path + "\" cannot be opened");
    }
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

// Dispatch compares whole paths, so it does no harm that one path is the beginning of another, and
// one path may stand here once for each method it serves.
const SandboxServer::RouteEntry SandboxServer::MarketplaceRoutes[] = {
    {"DELETE", "/exch/v1/prices", &SandboxServer::DeletePrices},
    {"POST", "/exch/v4/prices", &SandboxServer::PostPrices},
    {"GET", "/exch/v4/orders", &SandboxServer::GetOrders},
    {"POST", "/exch/v4/orders/exported", &SandboxServer::PostExportedOrders},
    {"POST", "/exch/v4/orders", &SandboxServer::PostStatusChange},
    {"POST", "/exch/v4/stores/networks", &SandboxServer::PostNetwork},
    {"POST", "/exch/v4/stores", &SandboxServer::PostPoint},
};

const SandboxServer::RouteEntry SandboxServer::AdminRoutes[] = {
    {"GET", "/sandbox/state", &SandboxServer::GetState},
    {"POST", "/sandbox/orders", &SandboxServer::SeedOrders},
    {"POST", "/sandbox/reset", &SandboxServer::ResetState},
    {"POST", "/sandbox/faults", &SandboxServer::AddFault},
    {"DELETE", "/sandbox/faults", &SandboxServer::ClearFaults},
    {"POST", "/sandbox/rate_limit", &SandboxServer::SetRateLimit},
    {"DELETE", "/sandbox/rate_limit", &SandboxServer::ClearRateLimit},
};

// The order file is read and checked before the port is bound, so a wrong file fails without
// taking the port. After the constructor the port is known and bound, but requests are served only
// once Run is called.
SandboxServer::SandboxServer(SandboxOptions options) : options_(std::move(options))
{
    if (options_.CertificateFile.empty() != options_.KeyFile.empty()) {
        throw std::runtime_error("HTTPS needs both a certificate file and a key file");
    }
    if (Secure()) {
        auto secure = std::make_unique<httplib::SSLServer>(options_.CertificateFile.c_str(), options_.KeyFile.c_str());
        if (!secure->is_valid()) {
            throw std::runtime_error("The certificate \"" + options_.CertificateFile + "\" or the key \"" +
                                     options_.KeyFile + "\" cannot be loaded (PEM files expected)");
        }
        server_ = std::move(secure);
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // Without it every answer on a kept connection stalls about 40 ms (Nagle and delayed ACK).
    server_->set_tcp_nodelay(true);
    // A body may come slowly over a slow link; one that stalls longer is refused with 400.
    server_->set_read_timeout(options_.ReadTimeout);
    // Handle logs its own outcomes and sets the flag, so this logs just the answers cpp-httplib
    // gave without calling Handle. The exchange also clears the flag for the next request on this
    // thread.
    server_->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        if (!std::exchange(answerLogged, false)) {
            Log(request.method, request.path, std::to_string(response.status) + " (refused before it was served: "
                "its request or body did not arrive whole in time)", request.body.size(), response.body.size());
        }
    });
    server_->set_pre_routing_handler(
        [](const httplib::Request& request, httplib::Response&) { return PrepareRequest(request); });
    httplib::Server::Handler handler = [this](const httplib::Request& request, httplib::Response& response) {
        Handle(request, response);
    };
    // One pattern matches every path, which leaves the choice of 404 or 405 to Dispatch.
    // cpp-httplib passes HEAD to the Get handlers; as no table lists HEAD, an authorized one ends
    // in 405 or 404.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);

    if (!options_.OrdersFile.empty()) {
        try {
            json orders = ParseJsonBody(ReadFile(options_.OrdersFile), "orders file");
            CheckSeededOrders(orders);
            state_.SeedOrders(orders);
        } catch (const BadRequest& error) {
            // Turned into the runtime_error the header promises, with the file's name put before
            // the message.
            throw std::runtime_error("The orders file \"" + options_.OrdersFile + "\": " + error.what());
        }
    }
    if (options_.RateLimit) {
        rateLimit_.Set(*options_.RateLimit);
    }

    // port_ starts at -1 and is set to the asked port only after a successful bind;
    // bind_to_any_port gives a negative number when it fails. So one check below covers both ways.
    if (options_.Port == 0) {
        port_ = server_->bind_to_any_port(options_.Host);
    } else if (server_->bind_to_port(options_.Host, options_.Port)) {
        port_ = options_.Port;
    }
    if (port_ <= 0) {
        throw std::runtime_error("Cannot listen on " + options_.Host + " port " + std::to_string(options_.Port));
    }
}

// Defined here because the header only declares httplib::Server, and the unique_ptr needs the
// complete type to delete it.
SandboxServer::~SandboxServer() = default;

bool SandboxServer::Run()
{
    return server_->listen_after_bind();
}

// The flag is changed under the mutex so that a thread between testing it and falling asleep
// cannot miss the signal. Waiting answers are woken before the server is stopped, so that they do
// not hold its end up. The flag stays set, so later waits end at once.
void SandboxServer::Stop()
{
    {
        std::lock_guard lock(stopMutex_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    server_->stop();
}

bool SandboxServer::WaitOrStop(std::chrono::milliseconds delay)
{
    std::unique_lock lock(stopMutex_);
    // wait_for gives the predicate's value: true when stopping, even if that was so before the
    // wait, and false when the delay ran out. The result is therefore negated.
    return !stopSignal_.wait_for(lock, delay, [this] { return stopping_; });
}

void SandboxServer::Log(const std::string& method, const std::string& path, const std::string& outcome,
                        std::size_t bytesIn, std::size_t bytesOut)
{
    // The query is left out: it holds the MC code.
    std::ostringstream line;
    // The line is put together first and written under the lock in one piece, so lines of several
    // connections do not mix. It goes to stderr, which leaves stdout to the port number.
    line << method << ' ' << path << ' ' << outcome << " in=" << bytesIn << " out=" << bytesOut << '\n';
    std::lock_guard lock(logMutex_);
    std::cerr << line.str() << std::flush;
}

// The checks stand in the order in which a request would meet them, and each early return skips
// the rest. A request the rate limit refuses is therefore not recorded, uses up no fault and
// brings no deferred request closer, though its credentials were not looked at yet.
void SandboxServer::Handle(const httplib::Request& request, httplib::Response& response)
{
    // Taken out rather than read, so that nothing of this request is left for the next one on the
    // same thread.
    const WireRequest wire = std::exchange(incomingRequest, WireRequest{});
    const std::string& method = wire.Method;
    // Any path outside "/sandbox/" is treated as a marketplace request, even an unknown one: it is
    // recorded, may take a fault and needs authorization before it gets its 404.
    const bool admin = request.path.starts_with("/sandbox/");
    answerLogged = true;
    if (!admin && RefusedLikeHaproxy(wire)) {
        // Refused in front of the marketplace: it neither counts nor is recorded.
        ApplyFault(HaproxyRefusal(), method, request, response);
        return;
    }
    if (!admin && RateLimited(request, response)) {
        Log(method, request.path, std::to_string(response.status), request.body.size(), response.body.size());
        return;
    }
    if (!admin) {
        state_.RecordRequest(WireRequestJson(wire, request));
        std::optional<Fault> fault = faults_.Take(method, request.path);
        // When ApplyFault returns true, as after a mere delay, the request goes on below as usual.
        if (fault && !ApplyFault(*fault, method, request, response)) {
            if (fault->ApplyAfterRequests) {
                // One is added because the RequestAnswered call below already counts this request
                // itself. With ApplyAfterRequests 2 the count starts at 3, drops to 2 at once and
                // reaches 0 after two more answered requests; with 0 the request is carried out in
                // that very call. The request is copied because cpp-httplib's own object does not
                // outlive this call.
                std::lock_guard lock(deferredMutex_);
                deferred_.push_back(
                    {method, std::make_unique<httplib::Request>(request), *fault->ApplyAfterRequests + 1});
            }
            RequestAnswered();
            return;
        }
    }
    if (!admin && !Authorized(request)) {
        AnswerError(response, 401, "wrong or missing mc or auth_token");
    } else {
        Dispatch(admin, method, request, response);
    }
    Log(method, request.path, std::to_string(response.status), request.body.size(), response.body.size());
    if (!admin) {
        RequestAnswered();
    }
}

// Called once for each marketplace request that got past the rate limit, whether a fault, a
// refusal or a route answered it. Deferred requests do not call it when they are carried out, so
// they do not bring each other closer.
void SandboxServer::RequestAnswered()
{
    std::vector<DeferredRequest> due;
    {
        // The due requests are moved out under the lock and carried out after it is released, in
        // the order they were deferred. Other connections can then go on counting while the
        // handlers run.
        std::lock_guard lock(deferredMutex_);
        for (auto request = deferred_.begin(); request != deferred_.end();) {
            if (--request->RequestsLeft == 0) {
                due.push_back(std::move(*request));
                request = deferred_.erase(request);
            } else {
                ++request;
            }
        }
    }
    for (const DeferredRequest& request : due) {
        // The client had its answer from the fault long ago, so this response goes only to the
        // log; what matters is the change of state.
        httplib::Response response;
        if (Authorized(*request.Request)) {
            Dispatch(false, request.Method, *request.Request, response);
        } else {
            AnswerError(response, 401, "wrong or missing mc or auth_token");
        }
        Log(request.Method, request.Request->path, std::to_string(response.status) + " (carried out late)",
            request.Request->body.size(), response.body.size());
    }
}

bool SandboxServer::RateLimited(const httplib::Request& request, httplib::Response& response)
{
    // Narrower than Handle's test: a path outside both "/exch/" and "/sandbox/" takes no token.
    if (!request.path.starts_with("/exch/")) {
        return false;
    }
    std::optional<RateLimitSettings> limit = rateLimit_.Take();
    if (!limit) {
        return false;
    }
    AnswerError(response, 429, limit->RefusalMessage());
    if (limit->RetryAfter) {
        response.set_header("Retry-After", std::to_string(*limit->RetryAfter));
    }
    return true;
}

// Going on after a method that does not match is needed because a path can have several entries:
// POST /exch/v4/orders passes the GET entry first. A PUT there finds the path but no method and
// gives 405, while an unknown path gives 404.
void SandboxServer::Dispatch(bool admin, const std::string& method, const httplib::Request& request,
                             httplib::Response& response)
{
    const std::span<const RouteEntry> routes =
        admin ? std::span<const RouteEntry>(AdminRoutes) : std::span<const RouteEntry>(MarketplaceRoutes);
    bool pathKnown = false;
    for (const RouteEntry& route : routes) {
        if (request.path != route.Path) {
            continue;
        }
        pathKnown = true;
        if (method != route.Method) {
            continue;
        }
        // The handler's result is complete before Answer touches the response, so an exception
        // leaves no half-made answer. BadRequest is caught apart to give the client's mistakes 400
        // and other failures 500.
        try {
            Answer(response, 200, (this->*route.Handler)(request));
        } catch (const BadRequest& error) {
            AnswerError(response, 400, error.what());
        } catch (const std::exception& error) {
            AnswerError(response, 500, std::string("the sandbox failed: ") + error.what());
        }
        return;
    }
    if (pathKnown) {
        AnswerError(response, 405, "method " + method + " is not served on " + request.path);
    } else {
        AnswerError(response, 404, "no such request: " + method + " " + request.path);
    }
}

// Works in the order delay, drop, answer. Where it returns false it has also logged the outcome,
// so the caller must not log again.
bool SandboxServer::ApplyFault(const Fault& fault, const std::string& method, const httplib::Request& request,
                               httplib::Response& response)
{
    if (fault.Delay.count() > 0 && !WaitOrStop(fault.Delay)) {
        AnswerError(response, 503, "the sandbox is stopping");
        Log(method, request.path, "503", request.body.size(), response.body.size());
        return false;
    }
    // A fault with neither a drop nor a status is only a delay, and that is over by now.
    if (!fault.Drop && !fault.Status) {
        return true;
    }
    std::optional<RawConnection> connection = RawConnection::Of(request);
    if (!connection) {
        AnswerError(response, 500, "the sandbox could not find the connection of this request for its fault");
        Log(method, request.path, "500", request.body.size(), response.body.size());
        return false;
    }
    if (fault.Drop) {
        connection->Close();
        Log(method, request.path, "dropped", request.body.size(), 0);
        return false;
    }
    const std::string answer = RawAnswer(fault);
    // Sent byte by byte with a pause after each, headers included: an answer of 200 bytes with a
    // Drip of 50 ms takes about 10 s. It breaks off when the peer is gone or the server stops.
    if (fault.Drip.count() > 0) {
        for (std::size_t sent = 0; sent < answer.size(); ++sent) {
            if (!connection->Write(std::string_view(answer).substr(sent, 1)) || !WaitOrStop(fault.Drip)) {
                break;
            }
        }
    } else {
        connection->Write(answer);
    }
    // Needed after a full answer too: cpp-httplib still writes its own response once the handler
    // returns, and this keeps it from reaching the client.
    connection->Close();
    Log(method, request.path, std::to_string(*fault.Status), request.body.size(), fault.Body.size());
    return false;
}

// Both credentials must come exactly once; a request that repeats mc or auth_token is refused even
// if the first value is right.
bool SandboxServer::Authorized(const httplib::Request& request) const
{
    return request.get_param_value_count("mc") == 1 && request.get_param_value("mc") == options_.McCode &&
           request.get_header_value_count("auth_token") == 1 &&
           request.get_header_value("auth_token") == options_.AuthToken;
}

json SandboxServer::DeletePrices(const httplib::Request& request)
{
    const std::string storeId = CheckStoreReference(ParseJsonBody(request.body));
    return Ok(state_.DeletePrices(storeId));
}

// As in the other routes that change state, the body is parsed and checked before state_ is
// touched, so a refused request changes nothing. The count is the size of this part; the total is
// what AddPrices returns.
json SandboxServer::PostPrices(const httplib::Request& request)
{
    const json part = ParseJsonBody(request.body);
    CheckPricePart(part);
    const std::size_t total = state_.AddPrices(part.at("store_id").get<std::string>(), part.at("list"));
    json answer = Ok(part.at("list").size());
    answer["total"] = total;
    return answer;
}

// A GET carries its store reference as JSON in the "data" query parameter rather than in a body.
json SandboxServer::GetOrders(const httplib::Request& request)
{
    if (!request.has_param("data")) {
        throw BadRequest("data: missing (the store reference)");
    }
    const std::string storeId = CheckStoreReference(ParseJsonBody(request.get_param_value("data"), "data"));
    return {{"list", state_.NewOrders(storeId)}};
}

json SandboxServer::PostExportedOrders(const httplib::Request& request)
{
    const json body = ParseJsonBody(request.body);
    CheckExportedIds(body);
    // The count comes from MarkExported, not from the length of the list sent as in
    // PostStatusChange.
    return Ok(state_.MarkExported(body.at("id")));
}

json SandboxServer::PostStatusChange(const httplib::Request& request)
{
    const json body = ParseJsonBody(request.body);
    CheckStatusChanges(body);
    state_.AddStatusChanges(body.at("list"));
    return Ok(body.at("list").size());
}

json SandboxServer::PostNetwork(const httplib::Request& request)
{
    const json body = ParseJsonBody(request.body);
    CheckNetworkRecord(body);
    state_.AddNetworks(body.at("list"));
    return Ok(body.at("list").size());
}

json SandboxServer::PostPoint(const httplib::Request& request)
{
    const json body = ParseJsonBody(request.body);
    CheckPointRecord(body);
    state_.AddPoints(body.at("list"));
    return Ok(body.at("list").size());
}

// The parts are read one after another without a common lock, so under load the refused count may
// already include requests that came after the other parts were read.
json SandboxServer::GetState(const httplib::Request&)
{
    json state = state_.Snapshot();
    state["faults"] = faults_.ToJson();
    state["rate_limit"] = rateLimit_.ToJson();
    state["rate_limited"] = rateLimit_.RefusedCount();
    return state;
}

json SandboxServer::SeedOrders(const httplib::Request& request)
{
    const json body = ParseJsonBody(request.body);
    CheckSeededOrders(body);
    state_.SeedOrders(body);
    return Ok(body.size());
}

// Deferred requests are dropped first; otherwise they would later put their changes into the
// emptied state.
json SandboxServer::ResetState(const httplib::Request&)
{
    {
        std::lock_guard lock(deferredMutex_);
        deferred_.clear();
    }
    state_.Reset();
    faults_.Clear();
    rateLimit_.Reset();
    return Ok(0);
}

json SandboxServer::AddFault(const httplib::Request& request)
{
    faults_.Add(ParseFault(ParseJsonBody(request.body)));
    // The number of faults in the list after this one was added, not the number added.
    return Ok(faults_.Count());
}

// Requests that a fault has already deferred stay in deferred_ and are still carried out;
// ResetState is what drops them.
json SandboxServer::ClearFaults(const httplib::Request&)
{
    faults_.Clear();
    return Ok(0);
}

json SandboxServer::SetRateLimit(const httplib::Request& request)
{
    const RateLimitSettings settings = ParseRateLimit(ParseJsonBody(request.body));
    rateLimit_.Set(settings);
    // Sends the settings back as they were read, so the caller sees the values in force.
    return {{"result", "ok"}, {"rate_limit", settings.ToJson()}};
}

// Keeps the count of refused requests, which ResetState would set back to 0.
json SandboxServer::ClearRateLimit(const httplib::Request&)
{
    rateLimit_.Clear();
    return Ok(0);
}

}  // namespace korvantis::sandbox
