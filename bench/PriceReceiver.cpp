/*
 * Serves HTTP on loopback and tallies the price items posted to it with a scan that tracks only
 * nesting depth and strings. The server's threads run the handlers, which share two atomic
 * counters, while the calling thread waits for a stop signal. Signals must be blocked before the
 * server starts.
 */
#include "bench/PriceReceiver.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace korvantis::bench {

std::int64_t CountPriceItems(std::string_view part)
{
    // {"store_id": "...","list": [{item},\r\n{item}]}: an item opens at nesting depth 2.
    std::int64_t items = 0;
    int depth = 0;
    bool inString = false;
    for (std::size_t index = 0; index < part.size(); ++index) {
        const char c = part[index];
        if (inString) {
            if (c == '\\') {
                // Steps over the escaped character, so \" does not end the string.
                ++index;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '{':
            // Tested before depth grows: in {"list":[{"a":{}}]} the braces meet depths 0, 2 and 3,
            // giving one item.
            items += depth == 2 ? 1 : 0;
            ++depth;
            break;
        case '[': ++depth; break;
        case '}':
        case ']': --depth; break;
        default: break;
        }
    }
    return items;
}

int RunPriceReceiver()
{
    // The signals are taken by sigwait below, in this thread alone: the server's threads,
    // started after this, inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::atomic<std::int64_t> items = 0;
    std::atomic<std::int64_t> parts = 0;
    constexpr const char* kOk = "{\"result\":\"ok\"}";

    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000000);
    server.Post("/exch/v4/prices", [&](const httplib::Request& request, httplib::Response& response) {
        // Both counters are updated before the answer goes out, so a client that has its answer
        // finds its part counted.
        items += CountPriceItems(request.body);
        ++parts;
        response.set_content(kOk, "application/json");
    });
    server.Delete("/exch/v1/prices", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(kOk, "application/json");
    });
    server.Get("/receiver/count", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content("items=" + std::to_string(items.load()) + " parts=" + std::to_string(parts.load()),
                             "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        throw std::runtime_error("The receiver cannot listen on a loopback port");
    }
    // The flush matters when stdout is a pipe: a buffered port number would leave the reader
    // waiting.
    std::cout << port << std::endl;
    std::thread listener([&] { server.listen_after_bind(); });
    int signal = 0;
    // A stop signal that arrived after the mask was set is still pending and is taken here at
    // once.
    sigwait(&stopSignals, &signal);
    server.stop();
    // The thread uses server by reference, so it must end before server is destroyed.
    listener.join();
    return 0;
}

}  // namespace korvantis::bench
