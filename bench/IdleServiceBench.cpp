// korvantis-bench-idle: what the service KORVANTISVC costs between its exchange cycles, and
// whether its memory grows from one cycle to the next.
//
// The idle part runs the real KORVANTISVC, Interval=30, against the reference database and
// the sandbox, and reads its processor time and the context switches of all its threads from
// /proc at the end of a cycle and again just before the next one begins.
//
// The cycles part runs the service's cycle (the service's connection and log: connect,
// RunExchangeCycle, close, closing line) N times back to back in a process of
// its own (this program again, with --phase cycles), with new orders and status changes for
// every cycle, and reads that process's resident memory after each cycle.

#include "bench/BenchCase.h"
#include "bench/BenchCommandLine.h"
#include "bench/BenchDatabase.h"
#include "bench/BenchProcess.h"
#include "bench/BenchSandbox.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/ExchangeDb.h"
#include "engine/UnKORVANTIS.h"
#include "platform/ChildProcess.h"
#include "platform/CodePage.h"
#include "platform/Database.h"
#include "platform/ProgramFolder.h"
#include "platform/Text.h"
#include "service/UnKORVANTISSERVICE.h"

#include <malloc.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvantis::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kCharacterSet = "WIN1251";
constexpr const char* kMcCode = "bench-mc";
constexpr const char* kAuthToken = "bench-token";
// The service's shortest interval, which the settings file allows.
constexpr int kInterval = 30;
// How often the service's log is read; the samples of an idle window lie this close to its ends.
constexpr auto kPoll = std::chrono::milliseconds(100);
// A safeguard against a service that hangs, not a measure.
constexpr auto kWaitLimit = std::chrono::seconds(kInterval + 90);
constexpr const char* kBeginLine = "-------KORVANTIS_MAIN...";
constexpr const char* kOkLine = "-------KORVANTIS_MAIN - OK";

constexpr const char* kUsage =
    "usage: korvantis-bench-idle [--idle-windows K] [--cycles N] [--orders-per-cycle M] [--goods G]\n"
    "                            [--service PROGRAM] [--sandbox PROGRAM] [--create-database SCRIPT] [--keep]\n"
    "The idle part (K windows, default 2; 0 leaves it out) runs KORVANTISVC with Interval=30 against\n"
    "the reference database with G goods (default 1000) and the sandbox, and prints its processor\n"
    "time and the context switches of its threads per minute between the end of one cycle and the\n"
    "start of the next, then how soon a stop during the wait ends it.\n"
    "The cycles part (N cycles, default 100; 0 leaves it out) runs the service's own cycle N times\n"
    "back to back in one process, M new orders (default 3) and the status changes of the orders\n"
    "taken in the cycle before offered to each, and prints that process's VmRSS, VmHWM and the\n"
    "bytes malloc holds after cycle 1, after some cycles between and after cycle N.\n"
    "Each part gets a database and a sandbox of its own in a temporary folder; --keep leaves the\n"
    "folder (databases, the service logs) in place.\n"
    "(--phase cycles runs the cycles of the cycles part; the program runs itself so.)\n";

double Seconds(Clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// ---------------------------------------------------------------------------------------
// The cycles phase: runs in the folder of a copy of this program, next to the service's
// settings file, and writes the service's log there.

void RunCyclesPhase(std::int64_t cycles)
{
    TKORVANTISVCService service;
    // As ServiceExecute does before its first cycle.
    ExchangeDb = &service.db;
    for (std::int64_t cycle = 1; cycle <= cycles; ++cycle) {
        // The benchmark offers the cycle's orders and status changes first, then says "go".
        std::string go;
        if (!std::getline(std::cin, go)) {
            throw std::runtime_error("the input ended before cycle " + std::to_string(cycle));
        }
        Stopwatch stopwatch;
        service.WriteLog(kBeginLine);
        service.db.Open();
        const TCycleOutcome outcome = RunExchangeCycle([&service](const std::string& text) { service.WriteLog(text); });
        service.db.Close();
        service.WriteLog(CycleClosingLine(outcome));
        // What malloc has handed out and not had back; Firebird's engine keeps pools of its own.
        const struct mallinfo2 heap = mallinfo2();
        std::cout << "seconds=" << stopwatch.WallSeconds() << "\ncpu=" << stopwatch.CpuSeconds()
                  << "\nrss=" << ResidentBytes() << "\nhwm=" << PeakResidentBytes()
                  << "\nheap=" << heap.uordblks + heap.hblkhd << "\n\n"
                  << std::flush;
    }
}

// ---------------------------------------------------------------------------------------
// What both parts share: a database, the sandbox, a folder with the service's settings.

struct BenchOptions {
    std::int64_t IdleWindows = 2;
    std::int64_t Cycles = 100;
    std::int64_t OrdersPerCycle = 3;
    std::int64_t Goods = 1000;
    BenchPrograms Programs;
    bool Keep = false;
};

fs::path CreateDatabase(const BenchOptions& options, const fs::path& path)
{
    RunToEnd({"bash", options.Programs.CreateDatabaseScript.string(), path.string(), "--goods",
              std::to_string(options.Goods),
              "--force"});
    return path;
}

// Points the database's marketplace keys at the sandbox and gives the store's id. With
// `partialUploadEveryCycle` the partial price upload is due in every cycle, however short the
// time since the last upload, as it is in a real service's cycles once its interval has passed.
std::string PrepareDatabase(const fs::path& path, const std::string& baseUrl, bool partialUploadEveryCycle)
{
    TIBDatabase database;
    ConnectEmbedded(database, path.string(), kCharacterSet);
    PointAtSandbox(database, baseUrl, kMcCode, kAuthToken);
    auto query = CreateQuery(database);
    if (partialUploadEveryCycle) {
        query->SetSQL("update PARAMS set PARAM_VALUE = '-1' where PARAM_ID = 'KV_PARTPRICES_INTERVAL'");
        query->ExecSQL();
    }
    query->SetSQL("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_STORE_UUID'");
    query->Open();
    Require(!query->Eof(), "PARAMS has no KORVANTIS_STORE_UUID row");
    const std::string storeId(Trim(query->FieldByName("PARAM_VALUE").AsString()));
    query->Close();
    query->Transaction()->Commit();
    return storeId;
}

// A folder holding `program` (copied) and its settings file for `database`, Interval=30.
fs::path ServiceFolder(const fs::path& folder, const fs::path& program, const fs::path& database)
{
    fs::create_directory(folder);
    fs::copy_file(program, folder / program.filename());
    std::ofstream(folder / "KORVANTISVC.ini", std::ios::binary)
        << "[dbParams]\r\nDatabaseName=" << database.string() << "\r\nuser_name=SYSDBA\r\nlc_ctype=" << kCharacterSet
        << "\r\n[main]\r\nInterval=" << kInterval << "\r\n";
    return folder / program.filename();
}

// Times a log line of the service's own text occurs in its log.
std::size_t CountLogLines(const std::string& log, const std::string& text)
{
    const std::string line = "\t" + text + "\r\n";
    std::size_t count = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) {
        ++count;
    }
    return count;
}

std::string ReadLog(const fs::path& log)
{
    return fs::exists(log) ? ReadWholeFile(log) : std::string();
}

// ---------------------------------------------------------------------------------------
// The idle part

struct ThreadCounters {
    std::string Name;
    std::uint64_t Voluntary = 0;
    std::uint64_t Nonvoluntary = 0;
    // Time on a processor (the first field of /proc/<pid>/task/<tid>/schedstat), in ns.
    std::uint64_t RunNanoseconds = 0;
};

struct ProcessSample {
    Clock::time_point Taken;
    double CpuSeconds = 0;
    std::map<pid_t, ThreadCounters> Threads;
};

// The counters of a process and of each of its threads now. A thread that ends while it is
// being read is left out.
ProcessSample SampleProcess(pid_t pid)
{
    ProcessSample sample;
    sample.Taken = Clock::now();
    sample.CpuSeconds = ProcessCpuSeconds(pid);
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const fs::directory_entry& task : fs::directory_iterator(tasks, error)) {
        ThreadCounters counters;
        std::ifstream name(task.path() / "comm");
        std::ifstream status(task.path() / "status");
        std::ifstream schedstat(task.path() / "schedstat");
        if (!std::getline(name, counters.Name) || !(schedstat >> counters.RunNanoseconds)) {
            continue;
        }
        int found = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                counters.Voluntary = std::stoull(line.substr(line.find(':') + 1));
                ++found;
            } else if (line.starts_with("nonvoluntary_ctxt_switches:")) {
                counters.Nonvoluntary = std::stoull(line.substr(line.find(':') + 1));
                ++found;
            }
        }
        if (found == 2) {
            sample.Threads[static_cast<pid_t>(std::stol(task.path().filename().string()))] = counters;
        }
    }
    Require(!error, "Cannot read " + tasks.string() + ": " + error.message());
    return sample;
}

// Prints what the service did between two samples, per minute of that time.
void PrintIdleWindow(const ProcessSample& start, const ProcessSample& end, pid_t pid)
{
    const double seconds = Seconds(end.Taken - start.Taken);
    Require(seconds > 0, "No sample of the service lay within its wait");
    const double perMinute = 60.0 / seconds;
    std::uint64_t voluntary = 0;
    std::uint64_t nonvoluntary = 0;
    std::uint64_t runNanoseconds = 0;
    std::string byThread;
    for (const auto& [tid, after] : end.Threads) {
        const auto before = start.Threads.find(tid);
        if (before == start.Threads.end()) {
            byThread += FormatLine("      thread %d (%s) began during the window\n", tid, after.Name.c_str());
            continue;
        }
        const std::uint64_t switches =
            after.Voluntary - before->second.Voluntary + after.Nonvoluntary - before->second.Nonvoluntary;
        voluntary += after.Voluntary - before->second.Voluntary;
        nonvoluntary += after.Nonvoluntary - before->second.Nonvoluntary;
        runNanoseconds += after.RunNanoseconds - before->second.RunNanoseconds;
        byThread += FormatLine("      thread %-7d %-16s %6.1f switches/min  %8.3f ms/min on a processor\n", tid,
                               (after.Name + (tid == pid ? " (main)" : "")).c_str(),
                               static_cast<double>(switches) * perMinute,
                               static_cast<double>(after.RunNanoseconds - before->second.RunNanoseconds) / 1e6 *
                                   perMinute);
    }
    for (const auto& [tid, before] : start.Threads) {
        if (end.Threads.find(tid) == end.Threads.end()) {
            byThread += FormatLine("      thread %d (%s) ended during the window (its counts are left out)\n", tid,
                                   before.Name.c_str());
        }
    }
    const double cpu = end.CpuSeconds - start.CpuSeconds;
    std::cout << FormatLine("   sampled over %.2f s of idle time, %zu threads\n", seconds, end.Threads.size())
              << FormatLine("   processor time (utime+stime of /proc/<pid>/stat, %ld ticks a second): %.2f s = "
                            "%.3f s/min\n",
                            sysconf(_SC_CLK_TCK), cpu, cpu * perMinute)
              << FormatLine("   time on a processor (schedstat, all threads): %.3f ms = %.3f ms/min\n",
                            static_cast<double>(runNanoseconds) / 1e6,
                            static_cast<double>(runNanoseconds) / 1e6 * perMinute)
              << FormatLine("   context switches (wake-ups), all threads: %llu voluntary + %llu nonvoluntary = "
                            "%.1f/min\n",
                            static_cast<unsigned long long>(voluntary), static_cast<unsigned long long>(nonvoluntary),
                            static_cast<double>(voluntary + nonvoluntary) * perMinute)
              << byThread << std::flush;
}

// The service program started in its folder, and its log; killed if still running when released.
class WatchedService {
public:
    explicit WatchedService(const fs::path& program)
        : log_(program.parent_path() / "KORVANTISVC.log"),
          started_(Clock::now()),
          process_({.Command = {program.string()},
                    // Not to notify a service manager that runs this benchmark.
                    .Environment = {"NOTIFY_SOCKET"},
                    .Output = ChildOutput::File,
                    .OutputFile = program.parent_path() / "output.txt",
                    .ErrorFile = program.parent_path() / "errors.txt"})
    {
    }
    pid_t Pid() const { return process_.Pid(); }
    Clock::time_point Started() const { return started_; }

    // The log as it is now; raises when a cycle has failed or the service has ended.
    std::string Log()
    {
        const std::string text = ReadLog(log_);
        Require(text.find("\tEXCEPTION in MAIN: ") == std::string::npos,
                "A cycle of the service failed; its log " + log_.string() + ":\n" + text);
        Require(!process_.Ended(), "The service ended; its log " + log_.string() + ":\n" + text);
        return text;
    }

    // Reads the log every kPoll until it holds `count` lines `text`; the time it was seen.
    Clock::time_point WaitForLines(const std::string& text, std::size_t count)
    {
        const Clock::time_point deadline = Clock::now() + kWaitLimit;
        while (CountLogLines(Log(), text) < count) {
            Require(Clock::now() < deadline, "The service's log showed no line \"" + text + "\" number " +
                                                 std::to_string(count) + " in time");
            std::this_thread::sleep_for(kPoll);
        }
        return Clock::now();
    }

    // Sends SIGTERM and waits for the end; the time it took and the exit code.
    std::pair<Clock::duration, int> Stop()
    {
        const Clock::time_point stopping = Clock::now();
        process_.Signal(SIGTERM);
        const int status = process_.Wait(kWaitLimit);
        return {Clock::now() - stopping, ExitCode(status)};
    }

private:
    fs::path log_;
    Clock::time_point started_;
    ChildProcess process_;
};

void RunIdlePart(const BenchOptions& options, const fs::path& folder)
{
    std::cout << "\n== The idle service: KORVANTISVC, Interval=" << kInterval << ", " << options.Goods
              << " goods, the sandbox over loopback ==" << std::endl;
    const fs::path database = CreateDatabase(options, folder / "idle.fdb");
    BenchSandbox sandbox(options.Programs.Sandbox, kMcCode, kAuthToken, folder / "idle-sandbox.log");
    PrepareDatabase(database, sandbox.BaseUrl(), false);
    WatchedService service(ServiceFolder(folder / "service", options.Programs.Service, database));

    const Clock::time_point firstBegin = service.WaitForLines(kBeginLine, 1);
    std::cout << FormatLine("the first cycle began %.1f s after the start (the log read every %lld ms)\n",
                            Seconds(firstBegin - service.Started()), static_cast<long long>(kPoll.count()));
    for (std::int64_t window = 1; window <= options.IdleWindows; ++window) {
        const auto cycle = static_cast<std::size_t>(window);
        const Clock::time_point endSeen = service.WaitForLines(kOkLine, cycle);
        const ProcessSample start = SampleProcess(service.Pid());
        // A sample taken before a read of the log that shows no new begin line lies in the wait.
        ProcessSample end = start;
        Clock::time_point beginSeen;
        for (;;) {
            std::this_thread::sleep_for(kPoll);
            ProcessSample sample = SampleProcess(service.Pid());
            if (CountLogLines(service.Log(), kBeginLine) > cycle) {
                beginSeen = Clock::now();
                break;
            }
            Require(Clock::now() < endSeen + kWaitLimit, "The next cycle did not begin in time");
            end = std::move(sample);
        }
        std::cout << FormatLine("idle %lld: %.1f s from the end of cycle %zu to the begin of cycle %zu (as seen in "
                                "the log)\n",
                                static_cast<long long>(window), Seconds(beginSeen - endSeen), cycle, cycle + 1);
        PrintIdleWindow(start, end, service.Pid());
    }

    // A stop in the middle of a wait.
    const auto lastCycle = static_cast<std::size_t>(std::max<std::int64_t>(options.IdleWindows, 0) + 1);
    service.WaitForLines(kOkLine, lastCycle);
    std::this_thread::sleep_for(std::chrono::seconds(kInterval / 3));
    const auto [stopTime, exitCode] = service.Stop();
    std::cout << FormatLine("a stop (SIGTERM) %d s into the wait after cycle %zu ended the service in %.0f ms, exit "
                            "code %d\n",
                            kInterval / 3, lastCycle, Seconds(stopTime) * 1000, exitCode)
              << std::flush;
    Require(exitCode == 0, "The service ended with exit code " + std::to_string(exitCode));
}

// ---------------------------------------------------------------------------------------
// The cycles part

// The orders offered to a cycle: `count` orders of one item each, numbered from `firstId`,
// of goods that have stock (the reference database leaves every tenth without).
json NewOrders(std::int64_t firstId, std::int64_t count, std::int64_t goods)
{
    json orders = json::array();
    for (std::int64_t id = firstId; id < firstId + count; ++id) {
        const std::int64_t withStock = goods / 10 * 9;
        const std::int64_t number = id % withStock;
        const std::int64_t partId = 100000 + number / 9 * 10 + number % 9 + 1;
        orders.push_back({{"id", id},
                          {"fio", "Покупатель " + std::to_string(id)},
                          {"phone", "+7 900 000-00-00"},
                          {"status_id", 1},
                          {"creation_date", static_cast<std::int64_t>(std::time(nullptr))},
                          {"total_amount", 10},
                          {"items", json::array({{{"id", 1}, {"item_id", std::to_string(partId)}, {"quantity", 1},
                                                  {"price", 10}}})}});
    }
    return orders;
}

// Queues a status change for each order, as the pharmacy's system does for the exchange.
void QueueStatusChanges(const fs::path& path, std::int64_t firstId, std::int64_t count)
{
    TIBDatabase database;
    ConnectEmbedded(database, path.string(), kCharacterSet);
    auto query = CreateQuery(database);
    for (std::int64_t id = firstId; id < firstId + count; ++id) {
        query->SetSQL("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS, STARTDT) values "
                      "(gen_id(GEN_I_ORDER_TASKS_ID, 1), 'SET_ORDER_STATUS', :data, 0, cast('now' as timestamp))");
        query->ParamByName("data").SetString("id=" + std::to_string(id) + "\r\nstatus_id=2");
        query->ExecSQL();
    }
    query->Transaction()->Commit();
    database.Close();
}

std::string Scalar(const fs::path& path, const std::string& sql)
{
    TIBDatabase database;
    ConnectEmbedded(database, path.string(), kCharacterSet);
    auto query = CreateQuery(database);
    query->SetSQL(sql);
    query->Open();
    const std::string value = query->Fields().at(0).AsString();
    query->Close();
    query->Transaction()->Commit();
    database.Close();
    return value;
}

struct CycleReading {
    double Seconds = 0;
    double CpuSeconds = 0;
    std::uint64_t ResidentBytes = 0;
    std::uint64_t PeakBytes = 0;
    std::uint64_t HeapBytes = 0;
};

void RunCyclesPart(const BenchOptions& options, const fs::path& folder)
{
    std::cout << "\n== " << options.Cycles << " exchange cycles of the service back to back in one process, "
              << options.OrdersPerCycle << " new orders each, " << options.Goods << " goods ==" << std::endl;
    const fs::path database = CreateDatabase(options, folder / "cycles.fdb");
    BenchSandbox sandbox(options.Programs.Sandbox, kMcCode, kAuthToken, folder / "cycles-sandbox.log");
    const std::string storeId = PrepareDatabase(database, sandbox.BaseUrl(), true);
    const fs::path program = ServiceFolder(folder / "cycles", fs::read_symlink("/proc/self/exe"), database);

    ChildProcess cycles({.Command = {program.string(), "--phase", "cycles", "--cycles", std::to_string(options.Cycles)},
                         .Environment = {"NOTIFY_SOCKET"},
                         .Input = ChildInput::Pipe,
                         .Output = ChildOutput::Pipe,
                         .ErrorFile = folder / "cycles-errors.txt"});
    const std::int64_t firstId = 700001;
    std::vector<CycleReading> readings;
    for (std::int64_t cycle = 1; cycle <= options.Cycles; ++cycle) {
        const std::int64_t cycleFirstId = firstId + (cycle - 1) * options.OrdersPerCycle;
        SandboxAdmin(sandbox.BaseUrl(), "POST", "/sandbox/orders",
                     json{{storeId, NewOrders(cycleFirstId, options.OrdersPerCycle, options.Goods)}}.dump());
        // The orders of the cycle before have been taken in by now: the pharmacy answers them.
        if (cycle > 1) {
            QueueStatusChanges(database, cycleFirstId - options.OrdersPerCycle, options.OrdersPerCycle);
        }
        cycles.Write("go\n");
        std::string output;
        for (std::optional<std::string> line = cycles.ReadLine(); line && !line->empty(); line = cycles.ReadLine()) {
            output += *line + "\n";
        }
        const std::map<std::string, std::string> results = ParseResultLines(output);
        Require(results.size() == 5, "Cycle " + std::to_string(cycle) + " did not report; see " +
                                         (folder / "cycles-errors.txt").string());
        readings.push_back({std::stod(results.at("seconds")), std::stod(results.at("cpu")),
                            std::stoull(results.at("rss")), std::stoull(results.at("hwm")),
                            std::stoull(results.at("heap"))});
    }
    cycles.CloseInput();
    Require(ExitCode(cycles.Wait()) == 0, "The cycles' process failed; see " + (folder / "cycles-errors.txt").string());

    // The cycles did their work: every one ended well, every order was taken in and every
    // status change sent.
    const std::string log = ReadWholeFile(program.parent_path() / "KORVANTISVC.log");
    const auto cycleCount = static_cast<std::size_t>(options.Cycles);
    Require(CountLogLines(log, kOkLine) == cycleCount && log.find("\tEXCEPTION in MAIN: ") == std::string::npos &&
                log.find(FromUtf8("ОШИБКА", kCharacterSet)) == std::string::npos,
            "Not every cycle ended well; see " + (program.parent_path() / "KORVANTISVC.log").string());
    const json state = json::parse(SandboxAdmin(sandbox.BaseUrl(), "GET", "/sandbox/state"));
    const json& store = state.at("stores").at(storeId);
    const std::int64_t orders = options.Cycles * options.OrdersPerCycle;
    const auto exported = static_cast<std::int64_t>(store.at("exported_orders").size());
    const auto statusChanges = static_cast<std::int64_t>(state.at("status_changes").size());
    // An order for goods out of stock is taken in and refused by the pharmacy's procedures.
    const std::int64_t taken = std::stoll(Scalar(database, "select count(*) from I_ORDERS"));
    const std::int64_t accepted = std::stoll(Scalar(database, "select count(*) from I_ORDERS where STATUS = 1"));
    Require(exported == orders && taken == orders && statusChanges == orders - options.OrdersPerCycle,
            FormatLine("The cycles did not do all their work: %lld orders offered, %lld exported, %lld taken in; "
                       "%lld status changes sent",
                       static_cast<long long>(orders), static_cast<long long>(exported),
                       static_cast<long long>(taken), static_cast<long long>(statusChanges)));
    const std::size_t partialUploads = CountLogLines(log, FromUtf8("частичная выгрузка прайсов - ОК", kCharacterSet));

    std::cout << FormatLine("checked: %zu cycles ended \"%s\", none failed a task; %lld orders taken in (%lld "
                            "of them accepted, the others refused for goods out of stock) and exported, %lld status changes sent, "
                            "%lld price parts posted (%zu partial uploads)\n",
                            cycleCount, kOkLine, static_cast<long long>(orders), static_cast<long long>(accepted),
                            static_cast<long long>(statusChanges), store.at("price_parts").get<long long>(),
                            partialUploads);
    std::cout << "  cycle   VmRSS MB   VmHWM MB   malloc in use MB   cycle s   processor s\n";
    const std::size_t step = std::max<std::size_t>(10, readings.size() / 10);
    for (std::size_t cycle = 1; cycle <= readings.size(); ++cycle) {
        if (cycle == 1 || cycle == 2 || cycle == 5 || cycle == 10 || cycle % step == 0 || cycle == readings.size()) {
            const CycleReading& reading = readings[cycle - 1];
            std::cout << FormatLine("  %5zu   %8.2f   %8.2f   %16.2f   %7.3f   %11.3f\n", cycle,
                                    Megabytes(reading.ResidentBytes), Megabytes(reading.PeakBytes),
                                    Megabytes(reading.HeapBytes), reading.Seconds, reading.CpuSeconds);
        }
    }
    auto growth = [&](std::size_t from) {
        const CycleReading& before = readings[from - 1];
        const CycleReading& last = readings.back();
        auto difference = [](std::uint64_t after, std::uint64_t before) { return Megabytes(after) - Megabytes(before); };
        std::cout << FormatLine("after cycle %zu against after cycle %zu: VmRSS %+.2f MB, VmHWM %+.2f MB, malloc in use "
                                "%+.3f MB\n",
                                readings.size(), from, difference(last.ResidentBytes, before.ResidentBytes),
                                difference(last.PeakBytes, before.PeakBytes),
                                difference(last.HeapBytes, before.HeapBytes));
    };
    std::cout << "(MB = 2^20 bytes; malloc in use: mallinfo2's uordblks + hblkhd, which leaves out the pools that "
                 "Firebird's embedded engine takes from the system itself)\n";
    growth(1);
    if (readings.size() >= 20) {
        growth(10);
    }
    std::cout << std::flush;
}

// ---------------------------------------------------------------------------------------

int Run(const std::vector<std::string>& arguments)
{
    BenchOptions options;
    std::string phase;
    OptionParser parser;
    options.Programs.AddOptions(parser, true);
    parser.Count("--idle-windows", options.IdleWindows, 0, 100)
        .Count("--cycles", options.Cycles, 0, 100000)
        .Count("--orders-per-cycle", options.OrdersPerCycle, 1, 100)
        .Count("--goods", options.Goods, 10, 99999999)
        .Flag("--keep", options.Keep)
        .Text("--phase", phase);
    if (!parser.Parse(arguments)) {
        std::cout << kUsage;
        return EXIT_SUCCESS;
    }
    if (!phase.empty()) {
        if (phase != "cycles") {
            throw UsageError("--phase: expected cycles, got \"" + phase + "\"");
        }
        RunCyclesPhase(options.Cycles);
        return EXIT_SUCCESS;
    }
    options.Programs.FindAndRequire(true);
    TemporaryFolder folder("korvantis-bench-idle-");
    if (options.Keep) {
        folder.Keep();
        std::cout << "folder " << folder.Path().string() << std::endl;
    }
    if (options.IdleWindows > 0) {
        RunIdlePart(options, folder.Path());
    }
    if (options.Cycles > 0) {
        RunCyclesPart(options, folder.Path());
    }
    return EXIT_SUCCESS;
}

}  // namespace

}  // namespace korvantis::bench

int main(int argc, char** argv)
{
    return korvantis::bench::BenchmarkMain("korvantis-bench-idle", korvantis::bench::kUsage, argc, argv, korvantis::bench::Run);
}
