// korvantis-sandbox: a marketplace for tests, demos and trials (see README.md).

#include "sandbox/SandboxServer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using korvantis::sandbox::RateLimitSettings;
using korvantis::sandbox::SandboxOptions;
using korvantis::sandbox::SandboxServer;

constexpr const char* Usage =
    "usage: korvantis-sandbox [--port N] [--host ADDRESS] [--mc CODE] [--token TOKEN]\n"
    "                         [--tls CERT_FILE KEY_FILE] [--orders FILE]\n"
    "                         [--rate-limit N [--burst B | --window W] [--retry-after S]]\n"
    "                         [--read-timeout S] [--keep-alive N]\n"
    "Prints the port it listens on as its first line; stops on SIGTERM or SIGINT.\n"
    "--rate-limit answers 429 to marketplace requests beyond N a second (decimals allowed),\n"
    "with bursts of B (default: N rounded up) and a Retry-After of S seconds if given; with\n"
    "--window, N a second over a sliding window of W seconds, refused requests counted too.\n";

// Kept apart from other errors so that main can print the usage and exit with 2 for a wrong
// command line.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// from_chars takes no leading space or plus sign, and the test of the end refuses text after the
// number, such as "80x". Empty text is an error as well. 0 is accepted and lets the system choose
// a free port.
int ParsePort(const std::string& text)
{
    int port = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
        throw UsageError("--port: expected a port number from 0 to 65535, got \"" + text + "\"");
    }
    return port;
}

// A number above 0 of an option: "--rate-limit", "requests a second".
double ParsePositiveNumber(const std::string& option, const std::string& text, const char* unit)
{
    double number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars also reads "inf" and "nan", and a comparison with nan is false, so number <= 0
    // alone would let nan through; hence isfinite.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(number) || number <= 0) {
        throw UsageError(option + ": expected a number of " + unit + " above 0, got \"" + text + "\"");
    }
    return number;
}

// "2.5" is refused because reading stops at the point, and a number too large for 64 bits because
// from_chars reports it out of range. The least value is the caller's: 1 for a burst, 0 for
// --retry-after.
std::int64_t ParseWholeNumber(const std::string& option, const std::string& text, std::int64_t least, const char* unit)
{
    std::int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number < least) {
        throw UsageError(option + ": expected a whole number of " + unit + ", at least " + std::to_string(least) +
                         ", got \"" + text + "\"");
    }
    return number;
}

// The rate limit options as given, put together once all are read.
struct RateLimitOptions {
    // Empty means the option was not given, which RateLimitFrom has to tell apart from a value.
    std::optional<double> Rate;
    std::optional<std::int64_t> Burst;
    std::optional<double> Window;
    std::optional<std::int64_t> RetryAfter;
};

// Checks the options against each other, which is possible only after the whole command line is
// read, as they may come in any order. Gives nullopt when no limit was asked for.
std::optional<RateLimitSettings> RateLimitFrom(const RateLimitOptions& given)
{
    if (!given.Rate) {
        if (given.Burst || given.Window || given.RetryAfter) {
            // Names one option even if several were given without a rate: --burst first, then
            // --window, then --retry-after.
            throw UsageError(std::string(given.Burst ? "--burst" : given.Window ? "--window" : "--retry-after") +
                             ": needs --rate-limit");
        }
        return std::nullopt;
    }
    if (given.Burst && given.Window) {
        throw UsageError("--burst: not used with --window, which lets N x W requests through");
    }
    // Compared as doubles, so a huge product is refused before it is turned into a whole number.
    // 200 a second over 500 s gives 100000 and passes; over 501 s it gives 100200 and is refused.
    if (given.Window && *given.Rate * *given.Window > static_cast<double>(korvantis::sandbox::kLargestWindowRequests)) {
        throw UsageError("--window: expected N x W to be at most " +
                         std::to_string(korvantis::sandbox::kLargestWindowRequests) + " requests");
    }
    // Without --burst the rate is rounded up: 2.5 gives a burst of 3, and 0.5 gives 1. With a
    // window the burst is filled in too but has no effect.
    return RateLimitSettings{*given.Rate, given.Burst.value_or(korvantis::sandbox::DefaultBurst(*given.Rate)),
                             given.Window, given.RetryAfter};
}

// False when the program is only to print its usage.
bool ParseCommandLine(const std::vector<std::string>& arguments, SandboxOptions& options)
{
    RateLimitOptions rateLimit;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& option = arguments[index];
        // Gives the argument after the option, or the one `offset` places on, and must be called
        // before index is moved. It does not look at the text, so "--host --port" takes "--port"
        // as the host.
        auto value = [&](std::size_t offset = 1) -> const std::string& {
            if (index + offset >= arguments.size()) {
                throw UsageError(option + ": a value is missing");
            }
            return arguments[index + offset];
        };
        if (option == "--help" || option == "-h") {
            return false;
        } else if (option == "--port") {
            options.Port = ParsePort(value());
            ++index;
        } else if (option == "--host") {
            options.Host = value();
            ++index;
        } else if (option == "--mc") {
            options.McCode = value();
            ++index;
        } else if (option == "--token") {
            options.AuthToken = value();
            ++index;
        } else if (option == "--tls") {
            // The only option with two values; if the second is missing, value(2) raises the
            // error.
            options.CertificateFile = value(1);
            options.KeyFile = value(2);
            index += 2;
        } else if (option == "--orders") {
            options.OrdersFile = value();
            ++index;
        } else if (option == "--rate-limit") {
            rateLimit.Rate = ParsePositiveNumber(option, value(), "requests a second");
            ++index;
        } else if (option == "--burst") {
            rateLimit.Burst = ParseWholeNumber(option, value(), 1, "requests");
            ++index;
        } else if (option == "--keep-alive") {
            options.KeepAliveRequests = static_cast<std::size_t>(ParseWholeNumber(option, value(), 1, "requests"));
            ++index;
        } else if (option == "--window") {
            rateLimit.Window = ParsePositiveNumber(option, value(), "seconds");
            ++index;
        } else if (option == "--read-timeout") {
            options.ReadTimeout = std::chrono::seconds(ParseWholeNumber(option, value(), 1, "seconds"));
            ++index;
        } else if (option == "--retry-after") {
            rateLimit.RetryAfter = ParseWholeNumber(option, value(), 0, "seconds");
            ++index;
        } else {
            throw UsageError("unknown option \"" + option + "\"");
        }
    }
    // Done after the loop so that --burst may stand before --rate-limit.
    options.RateLimit = RateLimitFrom(rateLimit);
    return true;
}

int Run(const SandboxOptions& options)
{
    // Signals are taken by sigwait on this thread; every thread started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A peer that went away must not end the program while an answer is written.
    signal(SIGPIPE, SIG_IGN);

    // The constructor binds the port, so the number printed next is final and connections can
    // already queue. It is the first line on stdout and flushed at once, for a program that
    // started this one and waits for it; other messages go to stderr.
    SandboxServer server(options);
    std::cout << server.Port() << std::endl;
    std::cerr << "korvantis-sandbox listening on " << (server.Secure() ? "https://" : "http://") << options.Host << ':'
              << server.Port() << std::endl;

    bool listened = true;
    // Run blocks until Stop is called, so it gets a thread of its own while this one waits for a
    // signal.
    std::thread listener([&] {
        listened = server.Run();
        if (!listened) {
            // Without it a failed listener would leave the main thread waiting for a signal that
            // may not come. The signal is blocked in every thread, so it stays pending until
            // sigwait takes it and does not end the process.
            kill(getpid(), SIGTERM);  // wakes the sigwait below
        }
    });
    int received = 0;
    sigwait(&stopSignals, &received);
    // Stop has to come before join, since Run returns only once the server is stopped. The flag
    // `listened` is read after the join, when the other thread can no longer write it.
    server.Stop();
    listener.join();
    if (!listened) {
        std::cerr << "korvantis-sandbox: listening failed\n";
        return EXIT_FAILURE;
    }
    std::cerr << "korvantis-sandbox stopped\n";
    return EXIT_SUCCESS;
}

}  // namespace

// Exit codes: 0 after a normal stop or the help text, 2 for a wrong command line, EXIT_FAILURE for
// the rest. UsageError must be caught first, as it is a std::exception too. The usage goes to
// stdout when asked for and to stderr after a mistake.
int main(int argc, char** argv)
{
    try {
        SandboxOptions options;
        if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), options)) {
            std::cout << Usage;
            return EXIT_SUCCESS;
        }
        return Run(options);
    } catch (const UsageError& error) {
        std::cerr << "korvantis-sandbox: " << error.what() << '\n' << Usage;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "korvantis-sandbox: " << error.what() << '\n';
        return EXIT_FAILURE;
    }
}
