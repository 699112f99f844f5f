// korvantis-bench-prices: times a full price upload of N goods next to the floor for the same
// work: a bare fetch of the same rows through Firebird's OO API, the same part and answer
// files written bare, a bare POST of the same part files with libcurl on a new connection
// each, and the journal's statements and two commits per request in a scratch table. The
// POSTs go to a receiver of the benchmark's own that only reads each part, counts its items
// and answers at once, so that the marketplace's own cost stays out of both sides; the first
// runs measure the upload and the floor's POSTs against the sandbox too, end to end.
//
// With --rate-limit it measures instead the exchange cycle's full upload (the DELETE of the
// store's prices, then the parts) against the sandbox behind a rate limit, as a proxy's limit
// would answer it: the requests, the 429 answers, and the time taken next to the time the
// limit allows.
//
// With --proxy it runs instead whole exchange cycles, one after another as the service runs
// them, against the sandbox behind a real nginx or HAProxy with a rate limit, until the store
// holds the whole list or a bound of cycles: the cycles and the time to a whole store, the
// requests, the 429 answers and the DELETEs.
//
// Every phase runs in a fresh process (this program again, with --phase), so that the peak
// memory of one phase does not hide another's and only one process at a time opens the
// embedded database.

#include "bench/BenchCase.h"
#include "bench/BenchCommandLine.h"
#include "bench/BenchDatabase.h"
#include "bench/BenchProcess.h"
#include "bench/BenchProxy.h"
#include "bench/BenchSandbox.h"
#include "bench/PriceReceiver.h"
#include "bench/RawFirebird.h"
#include "bench/RawHttp.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/ExchangeSettings.h"
#include "engine/PriceUpload.h"
#include "engine/StoreReference.h"
#include "engine/UnKORVANTIS.h"
#include "platform/Database.h"
#include "platform/ProgramFolder.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvantis::bench {

namespace {

constexpr const char* kCharacterSet = "WIN1251";
constexpr const char* kMcCode = "bench-mc";
constexpr const char* kAuthToken = "bench-token";
constexpr double kRatioTarget = 1.15;
constexpr double kMemoryGrowthTargetMb = 10;
// Behind a rate limit: the time the limit allows its requests over the time taken, at least;
// the share of the requests answered 429, at most.
constexpr double kAllowedRatioTarget = 0.8;
constexpr double kTooManyShareTarget = 0.10;

constexpr const char* kUsage =
    "usage: korvantis-bench-prices [--forced-writes off|on|both] [--repeat K] [--sandbox-runs S]\n"
    "                              [--page-buffers P] [--sandbox PROGRAM] [--create-database SCRIPT]\n"
    "                              [--rate-limit R [--burst B]] [--keep] [N ...]\n"
    "       korvantis-bench-prices --proxy nginx|haproxy --rate-limit R [--burst B] [--retry-after S]\n"
    "                              [--cycles C] [--cycle-gap G] [--keep] [N ...]\n"
    "For each N (default 100000 1000000) and each forced-writes setting (default both): creates\n"
    "the reference database with N goods in a temporary folder, times a full UploadPrices and the\n"
    "floor of the same work, both posting to a receiver that only counts the items and answers at\n"
    "once, and prints wall time, processor time, rows per second, peak memory and the ratios\n"
    "upload/floor of wall time and of our own processor time. Each case runs K times (default 5),\n"
    "the upload and the floor in turn; the targets are judged on the median of the runs' own\n"
    "ratios. The first S runs (default 3) also time the upload and the floor's POSTs against the\n"
    "sandbox on a free loopback port, end to end.\n"
    "--page-buffers sets the database's page cache (gfix -buffers; default 256 pages, 0 keeps\n"
    "the engine's own default of 2048), so that it is full at every size and its filling is\n"
    "not counted as growth of the upload's memory.\n"
    "--rate-limit R runs instead, for each N (default 100000) and setting (default off), K times\n"
    "the exchange cycle's full upload (the DELETE of the store's prices, then the parts) against\n"
    "the sandbox behind a limit of R requests a second with bursts of B (default R), refusals\n"
    "answered 429 at once without Retry-After, and prints the requests, the 429 answers and their\n"
    "share, and the time taken next to the time the limit allows (requests passed / R).\n"
    "--proxy runs instead, for each N (default 100000, forced writes off), exchange cycles one\n"
    "after another (G seconds between the end of one and the start of the next, default 30), as\n"
    "the service runs them, against the sandbox behind a real nginx (limit_req R r/s, burst B\n"
    "nodelay, default B 0) or HAProxy (a sliding window: more than R requests in http_req_rate(1s)\n"
    "refused, refusals counted), refusals answered 429 with Retry-After: S if given, until the\n"
    "store holds all N items or C cycles (default 10) have run; prints each cycle's requests, 429\n"
    "answers, DELETEs and the items the store held after it, the cycles and the time to a whole\n"
    "store. The proxy runs on a free loopback port, its files in the case's folder.\n"
    "--keep leaves the temporary folders (database, part files, sandbox log) in place.\n"
    "(--phase upload|fetch|layer-fetch|files|post|journal|receiver runs one phase; the program runs\n"
    "itself so.)\n";

// ---------------------------------------------------------------------------------------
// Phases: each runs in a process of its own.

struct PhaseOptions {
    std::string Phase;
    std::string Database;
    std::string BaseUrl;
    std::string McCode;
    std::string AuthToken;
    std::string PartsFolder;
    std::int64_t Parts = 0;
    // For the files phase: where the floor writes its copies of the upload's files.
    std::string FilesFolder;
    std::int64_t TaskId = 0;
    // For the post phase: a new connection per request, as the upload's HTTP client makes.
    bool ConnectionPerRequest = false;
    // For the upload phase: the exchange cycle's full upload, the DELETE of the store's prices first.
    bool DeleteFirst = false;
    // For the cycles phase: the sandbox itself (its admin requests pass no proxy), the goods
    // of a whole store, the bound of cycles and the seconds between them.
    std::string SandboxUrl;
    std::int64_t Size = 0;
    std::int64_t Cycles = 10;
    std::int64_t CycleGap = 30;
};

void RunCyclesPhase(const PhaseOptions& options);

std::string ReadPriceSql(const std::string& path)
{
    TIBDatabase database;
    ConnectEmbedded(database, path, kCharacterSet);
    auto query = CreateQuery(database);
    query->SetSQL("select PARAM_VALUE from PARAMS where PARAM_ID = 'KORVANTIS_PRICESSQL'");
    query->Open();
    if (query->Eof()) {
        throw std::runtime_error("PARAMS has no KORVANTIS_PRICESSQL row");
    }
    std::string sql(Trim(query->FieldByName("PARAM_VALUE").AsString()));
    query->Close();
    return sql;
}

// The timed full upload, then what it left in the journal.
void RunUploadPhase(const PhaseOptions& options)
{
    TIBDatabase database;
    ConnectEmbedded(database, options.Database, kCharacterSet);
    ExchangeDb = &database;
    PointAtSandbox(database, options.BaseUrl, options.McCode, options.AuthToken);
    LoadExchangeSettings([](const std::string&) {});
    // The journal rows after the last one now are the run's requests, the DELETE's among them.
    std::int64_t lastJournalRow = 0;
    std::string storeRef;
    if (options.DeleteFirst) {
        auto query = CreateQuery(database);
        query->SetSQL("select coalesce(max(ID), 0) as LAST_ID from KV$PROT");
        query->Open();
        lastJournalRow = query->FieldByName("LAST_ID").AsInt64();
        query->Close();
        query->Transaction()->Commit();
        storeRef = BuildStoreRef(database);
    }
    const std::uint64_t peakBefore = PeakResidentBytes();

    std::int64_t blocks = 0;
    std::int64_t okAnswers = 0;
    TLogProc log = [&](const std::string& text) {
        if (text.starts_with("--")) {
            ++blocks;
            okAnswers += text.find("\"result\":\"ok\"") != std::string::npos ? 1 : 0;
        }
    };
    Stopwatch stopwatch;
    if (options.DeleteFirst) {
        UploadAllPricesAfterDelete(database, storeRef, log);
    } else {
        UploadPrices(database, true, log);
    }
    ReportSeconds("seconds", stopwatch.WallSeconds());
    ReportSeconds("phase_cpu", stopwatch.CpuSeconds());
    ReportSeconds("phase_system", stopwatch.SystemSeconds());
    ReportProcessUsage();
    Report("peak_before_bytes", peakBefore);
    Report("log_blocks", blocks);
    Report("ok_answers", okAnswers);

    auto query = CreateQuery(database);
    query->SetSQL("select first 1 ID, ENDFLAG, ENDTEXT from I_ORDER_TASKS where TASK_TYPE = 'POSTALLPRICES' "
                  "order by ID desc");
    query->Open();
    if (query->Eof()) {
        throw std::runtime_error("The upload left no POSTALLPRICES task row");
    }
    const std::int64_t taskId = query->FieldByName("ID").AsInt64();
    Report("task", taskId);
    Report("end_flag", query->FieldByName("ENDFLAG").IsNull() ? std::string("null")
                                                               : query->FieldByName("ENDFLAG").AsString());
    std::string endText = query->FieldByName("ENDTEXT").AsString();
    for (char& c : endText) {
        c = c == '\r' || c == '\n' ? ' ' : c;
    }
    Report("end_text", endText);
    query->SetSQL("select count(*) as REQUESTS, coalesce(sum(iif(ENDFLAG = 1, 1, 0)), 0) as ACCEPTED from KV$PROT "
                  "where TASK_ID = :task");
    query->ParamByName("task").SetInt64(taskId);
    query->Open();
    Report("requests", query->FieldByName("REQUESTS").AsInt64());
    Report("accepted", query->FieldByName("ACCEPTED").AsInt64());
    query->Close();
    if (options.DeleteFirst) {
        query->SetSQL("select count(*) as REQUESTS, coalesce(sum(iif(ENDFLAG = 1, 1, 0)), 0) as TAKEN, "
                      "coalesce(sum(iif(ENDTEXT starting with 'ResultCode=429', 1, 0)), 0) as TOO_MANY, "
                      "coalesce(sum(iif(METHOD = 'DELETE', 1, 0)), 0) as DELETES from KV$PROT where ID > :last");
        query->ParamByName("last").SetInt64(lastJournalRow);
        query->Open();
        Report("run_requests", query->FieldByName("REQUESTS").AsInt64());
        Report("run_taken", query->FieldByName("TAKEN").AsInt64());
        Report("run_too_many", query->FieldByName("TOO_MANY").AsInt64());
        Report("run_deletes", query->FieldByName("DELETES").AsInt64());
        query->Close();
    }
    query->Transaction()->Commit();
    ExchangeDb = nullptr;
}

void RunFetchPhase(const PhaseOptions& options)
{
    const std::string sql = ReadPriceSql(options.Database);
    RawFetchResult result = FetchPriceRowsRaw(options.Database, kCharacterSet, sql);
    ReportSeconds("seconds", result.Seconds);
    ReportSeconds("phase_cpu", result.CpuSeconds);
    ReportSeconds("phase_system", result.SystemSeconds);
    Report("rows", result.Rows);
    Report("text_bytes", result.TextBytes);
    ReportProcessUsage();
}

// For comparison only: the same rows through our TIBQuery, reading no column.
void RunLayerFetchPhase(const PhaseOptions& options)
{
    const std::string sql = ReadPriceSql(options.Database);
    TIBDatabase database;
    ConnectEmbedded(database, options.Database, kCharacterSet);
    database.Open();
    auto query = CreateQuery(database);
    Stopwatch stopwatch;
    query->SetSQL(sql);
    query->Prepare();
    query->ParamByName("updatedt").SetDateTime(DateTime{});
    std::int64_t rows = 0;
    for (query->Open(); !query->Eof(); query->Next()) {
        ++rows;
    }
    ReportSeconds("seconds", stopwatch.WallSeconds());
    ReportSeconds("phase_cpu", stopwatch.CpuSeconds());
    ReportSeconds("phase_system", stopwatch.SystemSeconds());
    Report("rows", rows);
    ReportProcessUsage();
}

std::filesystem::path PartFile(const std::filesystem::path& folder, std::int64_t part)
{
    return folder / ("part" + ZeroPad3(static_cast<std::int32_t>(part)) + ".json");
}

void RunPostPhase(const PhaseOptions& options)
{
    std::vector<std::filesystem::path> files;
    for (std::int64_t part = 1; part <= options.Parts; ++part) {
        files.push_back(PartFile(options.PartsFolder, part));
    }
    const std::string url = options.BaseUrl + "/exch/v4/prices?mc=" + options.McCode;
    RawPostResult result = PostFilesRaw(url, options.AuthToken, files, options.ConnectionPerRequest);
    ReportSeconds("seconds", result.Seconds);
    ReportSeconds("phase_cpu", result.CpuSeconds);
    ReportSeconds("phase_system", result.SystemSeconds);
    Report("requests", result.Requests);
    Report("bytes", result.Bytes);
    Report("connections", result.Connections);
    ReportProcessUsage();
}

// The upload's part files and, after each, its answer file, written into a folder of the
// floor's own with the upload's own bare writer (open with truncation, write, close).
void RunFilesPhase(const PhaseOptions& options)
{
    const std::filesystem::path from = options.PartsFolder;
    const std::filesystem::path to = options.FilesFolder;
    const std::string answer = ReadWholeFile(from / "_answer");
    std::vector<std::pair<std::filesystem::path, std::string>> files;
    for (std::int64_t part = 1; part <= options.Parts; ++part) {
        files.emplace_back(PartFile(to, part), ReadWholeFile(PartFile(from, part)));
        files.emplace_back(to / "_answer", answer);
    }
    Stopwatch stopwatch;
    for (const auto& [file, text] : files) {
        StringToFile(text, file);
    }
    ReportSeconds("seconds", stopwatch.WallSeconds());
    ReportSeconds("phase_cpu", stopwatch.CpuSeconds());
    ReportSeconds("phase_system", stopwatch.SystemSeconds());
    Report("files", files.size());
    ReportProcessUsage();
}

void RunJournalPhase(const PhaseOptions& options)
{
    std::vector<JournalEntry> entries;
    {
        TIBDatabase database;
        ConnectEmbedded(database, options.Database, kCharacterSet);
        auto query = CreateQuery(database);
        query->SetSQL("select METHOD, CMD, SENDDATA, TASK_ID, ENDFLAG, ENDTEXT from KV$PROT where TASK_ID = :task "
                      "order by ID");
        query->ParamByName("task").SetInt64(options.TaskId);
        for (query->Open(); !query->Eof(); query->Next()) {
            entries.push_back({query->FieldByName("METHOD").AsString(), query->FieldByName("CMD").AsString(),
                               query->FieldByName("SENDDATA").AsString(), query->FieldByName("TASK_ID").AsInt64(),
                               query->FieldByName("ENDFLAG").AsInteger(), query->FieldByName("ENDTEXT").AsString()});
        }
        query->Transaction()->Commit();
    }
    if (entries.empty()) {
        throw std::runtime_error("KV$PROT has no rows of task " + std::to_string(options.TaskId));
    }
    RawJournalResult result = JournalEntriesRaw(options.Database, kCharacterSet, entries);
    ReportSeconds("seconds", result.Seconds);
    ReportSeconds("phase_cpu", result.CpuSeconds);
    ReportSeconds("phase_system", result.SystemSeconds);
    Report("requests", entries.size());
    ReportProcessUsage();
}

void RunPhase(const PhaseOptions& options)
{
    if (options.Phase == "upload") {
        RunUploadPhase(options);
    } else if (options.Phase == "fetch") {
        RunFetchPhase(options);
    } else if (options.Phase == "layer-fetch") {
        RunLayerFetchPhase(options);
    } else if (options.Phase == "post") {
        RunPostPhase(options);
    } else if (options.Phase == "journal") {
        RunJournalPhase(options);
    } else if (options.Phase == "files") {
        RunFilesPhase(options);
    } else if (options.Phase == "receiver") {
        RunPriceReceiver();
    } else if (options.Phase == "cycles") {
        RunCyclesPhase(options);
    } else {
        throw UsageError("--phase: expected upload, fetch, layer-fetch, files, post, journal, receiver or cycles, got \"" +
                         options.Phase + "\"");
    }
    std::cout << std::flush;
}

// ---------------------------------------------------------------------------------------
// The parent: one case per size and forced-writes setting.

struct BenchOptions {
    std::vector<std::int64_t> Sizes;
    std::vector<bool> ForcedWrites;
    std::int64_t Repeat = 5;
    // How many of the runs also measure the upload and the floor's POSTs against the sandbox.
    std::int64_t SandboxRuns = 3;
    // Firebird's page cache of the database (gfix -buffers); 0 keeps the server's default.
    std::int64_t PageBuffers = 256;
    BenchPrograms Programs;
    bool Keep = false;
    // Requests a second of the sandbox's rate limit, and its burst (0: the rate); 0 runs the
    // benchmark without a limit.
    std::int64_t RateLimit = 0;
    std::int64_t Burst = 0;
    // With a proxy: the limit is the proxy's (its burst 0 unless given), run over cycles.
    std::optional<ProxyKind> Proxy;
    std::optional<std::int64_t> RetryAfter;
    std::int64_t Cycles = 10;
    std::int64_t CycleGap = 30;
};

// What one run of a case measured: the upload and the floor's phases against the receiver,
// then, in the first runs, the upload and the floor's POSTs against the sandbox.
struct RunResult {
    double UploadSeconds = 0;
    double UploadCpuSeconds = 0;
    double UploadSystemSeconds = 0;
    std::uint64_t UploadPeakBytes = 0;
    std::uint64_t UploadPeakBeforeBytes = 0;
    double FetchSeconds = 0;
    double FetchCpuSeconds = 0;
    double FetchSystemSeconds = 0;
    std::uint64_t FetchPeakBytes = 0;
    double PostSeconds = 0;
    double PostCpuSeconds = 0;
    double PostSystemSeconds = 0;
    std::uint64_t PostPeakBytes = 0;
    std::int64_t PostConnections = 0;
    double JournalSeconds = 0;
    double JournalCpuSeconds = 0;
    double JournalSystemSeconds = 0;
    std::uint64_t JournalPeakBytes = 0;
    double FilesSeconds = 0;
    double FilesCpuSeconds = 0;
    double FilesSystemSeconds = 0;
    // For comparison only: the same POSTs on one kept connection, and our layer's fetch.
    double KeptPostSeconds = 0;
    double LayerFetchSeconds = 0;
    // End to end, against the sandbox (when EndToEnd).
    bool EndToEnd = false;
    double SandboxUploadSeconds = 0;
    double SandboxUploadCpuSeconds = 0;
    double SandboxUploadSandboxCpuSeconds = 0;
    double SandboxPostSeconds = 0;
    double SandboxPostCpuSeconds = 0;
    double SandboxPostSandboxCpuSeconds = 0;

    double FloorSeconds() const { return FetchSeconds + FilesSeconds + PostSeconds + JournalSeconds; }
    double Ratio() const { return UploadSeconds / FloorSeconds(); }
    // Our own processor time alone: the receiver's is left out on both sides. It leaves out
    // waiting for the disk, and other programs on the machine disturb it less than wall time.
    double FloorCpuSeconds() const { return FetchCpuSeconds + FilesCpuSeconds + PostCpuSeconds + JournalCpuSeconds; }
    double FloorSystemSeconds() const
    {
        return FetchSystemSeconds + FilesSystemSeconds + PostSystemSeconds + JournalSystemSeconds;
    }
    double CpuRatio() const { return UploadCpuSeconds / FloorCpuSeconds(); }
    // Against a floor that keeps its connection, which the upload may not do.
    double KeptRatio() const { return UploadSeconds / (FloorSeconds() - PostSeconds + KeptPostSeconds); }
    double EndToEndFloorSeconds() const { return FloorSeconds() - PostSeconds + SandboxPostSeconds; }
    double EndToEndRatio() const { return SandboxUploadSeconds / EndToEndFloorSeconds(); }
    // Ours and the sandbox's processor time.
    double EndToEndCpuRatio() const
    {
        return (SandboxUploadCpuSeconds + SandboxUploadSandboxCpuSeconds) /
               (FloorCpuSeconds() - PostCpuSeconds + SandboxPostCpuSeconds + SandboxPostSandboxCpuSeconds);
    }
};

// The runs that also measured the upload and the floor's POSTs against the sandbox.
constexpr auto kEndToEnd = &RunResult::EndToEnd;

// The median of a ratio is that of the runs' own ratios: each compares an upload with a floor
// measured right after it. An end-to-end measure counts only the runs that measured it
// (MedianOf(measure, kEndToEnd)).
struct CaseResult : BenchCase<RunResult> {
    std::int64_t Parts = 0;
    std::uintmax_t PartBytes = 0;

    // The shortest time and processor time of each phase over the runs, the highest peak.
    RunResult Best() const
    {
        RunResult best = Runs.front();
        for (const RunResult& run : Runs) {
            for (auto member : {&RunResult::UploadSeconds, &RunResult::UploadCpuSeconds,
                                &RunResult::UploadSystemSeconds, &RunResult::FetchSeconds, &RunResult::FetchCpuSeconds,
                                &RunResult::FetchSystemSeconds, &RunResult::PostSeconds, &RunResult::PostCpuSeconds,
                                &RunResult::PostSystemSeconds, &RunResult::JournalSeconds, &RunResult::JournalCpuSeconds,
                                &RunResult::JournalSystemSeconds, &RunResult::FilesSeconds, &RunResult::FilesCpuSeconds,
                                &RunResult::FilesSystemSeconds, &RunResult::KeptPostSeconds,
                                &RunResult::LayerFetchSeconds}) {
                best.*member = std::min(best.*member, run.*member);
            }
            for (auto member : {&RunResult::UploadPeakBytes, &RunResult::UploadPeakBeforeBytes,
                                &RunResult::FetchPeakBytes, &RunResult::PostPeakBytes, &RunResult::JournalPeakBytes}) {
                best.*member = std::max(best.*member, run.*member);
            }
            best.PostConnections = std::max(best.PostConnections, run.PostConnections);
        }
        return best;
    }

    std::size_t EndToEndRuns() const
    {
        return static_cast<std::size_t>(
            std::count_if(Runs.begin(), Runs.end(), [](const RunResult& run) { return run.EndToEnd; }));
    }
};

// Counts the items of every store's price list in the sandbox's state, its parts and
// deletions, and the requests that passed the rate limit and those it refused, without
// building the state in memory (a million items make a state of hundreds of megabytes).
class PriceItemCounter : public nlohmann::json_sax<nlohmann::json> {
public:
    std::int64_t Items = 0;
    std::int64_t Parts = 0;
    std::int64_t Deletions = 0;
    std::int64_t Requests = 0;
    std::int64_t RateLimited = 0;

    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t value) override { return Value(value); }
    bool number_unsigned(number_unsigned_t value) override { return Value(static_cast<std::int64_t>(value)); }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool string(string_t&) override { return Value(); }
    bool binary(binary_t&) override { return Value(); }
    bool start_object(std::size_t) override { return Open(false); }
    bool key(string_t& name) override
    {
        frames_.back().Key = name;
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(true); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override
    {
        throw std::runtime_error("The sandbox state is not JSON at byte " + std::to_string(position) + ": " +
                                 error.what());
    }

private:
    struct Frame {
        bool Array = false;
        std::string Key;
    };

    // Where the value now starting lies: stores.<id>.prices[i], stores.<id>.price_parts or
    // price_deletions, request_count or rate_limited.
    bool InStore() const { return frames_.size() >= 3 && frames_[0].Key == "stores"; }
    bool AtPriceItem() const
    {
        return frames_.size() == 4 && InStore() && frames_[2].Key == "prices" && frames_[3].Array;
    }
    bool Value(std::optional<std::int64_t> number = std::nullopt)
    {
        Items += AtPriceItem() ? 1 : 0;
        if (number && frames_.size() == 3 && InStore()) {
            Parts += frames_[2].Key == "price_parts" ? *number : 0;
            Deletions += frames_[2].Key == "price_deletions" ? *number : 0;
        }
        if (number && frames_.size() == 1) {
            Requests = frames_[0].Key == "request_count" ? *number : Requests;
            RateLimited = frames_[0].Key == "rate_limited" ? *number : RateLimited;
        }
        return true;
    }
    bool Open(bool array)
    {
        Value();
        frames_.push_back({array, {}});
        return true;
    }
    bool Close()
    {
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
};

// What the checks of a run raise when the upload did not do its work.
const std::string kNotDone = "The upload did not do its work: ";

// Fails unless the upload ended its task with ENDFLAG 1 and every part was journalled and
// answered "ok". Gives the number of parts.
std::int64_t CheckUploadJournal(const Results& upload, std::int64_t size)
{
    const std::int64_t expectedParts = (size + 499) / 500;
    const std::int64_t requests = Integer(upload, "requests");
    Require(upload.at("end_flag") == "1",
            kNotDone + "the task ended with ENDFLAG " + upload.at("end_flag") + " \"" + upload.at("end_text") + "\"");
    Require(requests == expectedParts, kNotDone + std::to_string(requests) + " requests journalled, " +
                                           std::to_string(expectedParts) + " parts expected");
    Require(Integer(upload, "accepted") == requests,
            kNotDone + "only " + upload.at("accepted") + " of " + std::to_string(requests) + " requests answered 200");
    Require(Integer(upload, "ok_answers") == requests && Integer(upload, "log_blocks") == requests,
            kNotDone + upload.at("ok_answers") + " \"ok\" answers in " + upload.at("log_blocks") + " log blocks for " +
                std::to_string(requests) + " requests");
    return requests;
}

// Fails unless the receiver took every item in the parts expected.
void CheckReceiverCount(const std::string& baseUrl, std::int64_t size, std::int64_t parts, const std::string& who)
{
    const std::string counted = SandboxAdmin(baseUrl, "GET", "/receiver/count");
    const std::string expected = "items=" + std::to_string(size) + " parts=" + std::to_string(parts);
    Require(counted == expected, kNotDone + "the receiver of the " + who + " counted \"" + counted + "\", expected \"" +
                                     expected + "\"");
}

// Fails unless the sandbox holds every item, in the parts expected; gives what it counted.
// The sandbox replaces an item sent again with the same id, so that N items are every item once.
PriceItemCounter CheckSandboxState(const std::string& baseUrl, std::int64_t size, std::int64_t parts)
{
    PriceItemCounter counter;
    nlohmann::json::sax_parse(SandboxAdmin(baseUrl, "GET", "/sandbox/state"), &counter);
    Require(counter.Items == size, kNotDone + "the sandbox holds " + std::to_string(counter.Items) + " items, " +
                                       std::to_string(size) + " expected");
    Require(counter.Parts == parts, kNotDone + "the sandbox took " + std::to_string(counter.Parts) + " parts");
    return counter;
}

// Exchange cycles as the service runs them, until the store holds all the goods or the bound
// of cycles has run; per cycle, what its journal rows and the sandbox's state show. The
// cycles' log goes to cycles.log beside the database.
void RunCyclesPhase(const PhaseOptions& options)
{
    TIBDatabase database;
    ConnectEmbedded(database, options.Database, kCharacterSet);
    ExchangeDb = &database;
    PointAtSandbox(database, options.BaseUrl, options.McCode, options.AuthToken);
    std::ofstream cycleLog(std::filesystem::path(options.Database).parent_path() / "cycles.log");
    const auto start = std::chrono::steady_clock::now();
    const TLogProc log = [&](const std::string& text) {
        cycleLog << FormatLine("%9.3f ", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())
                 << text << '\n' << std::flush;
    };
    std::int64_t cycle = 0;
    std::int64_t items = 0;
    while (cycle < options.Cycles && items < options.Size) {
        if (cycle > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(options.CycleGap));
        }
        ++cycle;
        auto query = CreateQuery(database);
        query->SetSQL("select coalesce(max(ID), 0) as LAST_ID from KV$PROT");
        query->Open();
        const std::int64_t lastJournalRow = query->FieldByName("LAST_ID").AsInt64();
        query->Close();
        query->Transaction()->Commit();
        const double startedAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const TCycleOutcome outcome = RunExchangeCycle(log);
        const double endedAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        query->SetSQL("select count(*) as REQUESTS, coalesce(sum(iif(ENDFLAG = 1, 1, 0)), 0) as TAKEN, "
                      "coalesce(sum(iif(ENDTEXT starting with 'ResultCode=429', 1, 0)), 0) as TOO_MANY, "
                      "coalesce(sum(iif(METHOD = 'DELETE', 1, 0)), 0) as DELETES from KV$PROT where ID > :last");
        query->ParamByName("last").SetInt64(lastJournalRow);
        query->Open();
        const std::string key = "cycle_" + std::to_string(cycle) + "_";
        Report(key + "requests", query->FieldByName("REQUESTS").AsInt64());
        Report(key + "taken", query->FieldByName("TAKEN").AsInt64());
        Report(key + "too_many", query->FieldByName("TOO_MANY").AsInt64());
        Report(key + "deletes", query->FieldByName("DELETES").AsInt64());
        query->Close();
        query->Transaction()->Commit();
        PriceItemCounter counter;
        nlohmann::json::sax_parse(SandboxAdmin(options.SandboxUrl, "GET", "/sandbox/state"), &counter);
        items = counter.Items;
        Report(key + "items", items);
        Report(key + "failed_tasks", outcome.FailedTasks.size());
        ReportSeconds(key + "started", startedAt);
        ReportSeconds(key + "ended", endedAt);
    }
    Report("cycles", cycle);
    ExchangeDb = nullptr;
}

const char* MetOrMissed(double value, double target)
{
    return value <= target ? "met" : "missed";
}

void PrintCase(const CaseResult& result)
{
    const RunResult best = result.Best();
    const double rows = static_cast<double>(result.Size);
    const double wallRatio = result.MedianOf(&RunResult::Ratio);
    const double cpuRatio = result.MedianOf(&RunResult::CpuRatio);
    std::cout
        << FormatLine("best of %zu runs (each phase's shortest time; the highest peak; MB = 2^20 bytes):\n",
                      result.Runs.size())
        << FormatLine("upload        %8.3f s  %9.0f rows/s  processor %.3f s (system %.3f)  peak %.1f MB (%.1f MB "
                      "before the upload)\n",
                      best.UploadSeconds, rows / best.UploadSeconds, best.UploadCpuSeconds, best.UploadSystemSeconds,
                      Megabytes(best.UploadPeakBytes), Megabytes(best.UploadPeakBeforeBytes))
        << FormatLine("              every run: task ENDFLAG 1, %lld parts (%.1f MB) journalled and answered \"ok\", "
                      "every item counted by the receiver\n",
                      static_cast<long long>(result.Parts), Megabytes(result.PartBytes))
        << FormatLine("floor fetch   %8.3f s  processor %.3f s (system %.3f)  raw OO API, %lld rows, peak %.1f MB\n",
                      best.FetchSeconds, best.FetchCpuSeconds, best.FetchSystemSeconds, static_cast<long long>(result.Size),
                      Megabytes(best.FetchPeakBytes))
        << FormatLine("floor files   %8.3f s  processor %.3f s (system %.3f)  the same %lld part files and an answer file after "
                      "each, written bare\n",
                      best.FilesSeconds, best.FilesCpuSeconds, best.FilesSystemSeconds, static_cast<long long>(result.Parts))
        << FormatLine("floor post    %8.3f s  processor %.3f s (system %.3f)  libcurl, the same part files, HTTP/1.1 on a new "
                      "connection each (%lld connections), peak %.1f MB\n",
                      best.PostSeconds, best.PostCpuSeconds, best.PostSystemSeconds, static_cast<long long>(best.PostConnections),
                      Megabytes(best.PostPeakBytes))
        << FormatLine("floor journal %8.3f s  processor %.3f s (system %.3f)  %lld x (generator, insert+commit, update+commit), "
                      "raw OO API, peak %.1f MB\n",
                      best.JournalSeconds, best.JournalCpuSeconds, best.JournalSystemSeconds, static_cast<long long>(result.Parts),
                      Megabytes(best.JournalPeakBytes))
        << FormatLine("floor sum     %8.3f s  processor %.3f s (system %.3f)\n", best.FloorSeconds(),
                      best.FloorCpuSeconds(), best.FloorSystemSeconds())
        << FormatLine("upload/floor  %8.2f    wall time, median of the runs' own ratios (target %.2f: %s)\n", wallRatio,
                      kRatioTarget, MetOrMissed(wallRatio, kRatioTarget))
        << FormatLine("upload/floor  %8.2f    processor time, ours only, median of the runs' own ratios (target %.2f: "
                      "%s)\n",
                      cpuRatio, kRatioTarget, MetOrMissed(cpuRatio, kRatioTarget));
    if (result.EndToEndRuns() > 0) {
        std::cout << FormatLine(
            "end to end    against the sandbox, median of %zu runs: upload %.3f s, floor %.3f s (post %.3f s), ratio "
            "%.2f; processor time with the sandbox's, ratio %.2f\n",
            result.EndToEndRuns(), result.MedianOf(&RunResult::SandboxUploadSeconds, kEndToEnd),
            result.MedianOf(&RunResult::EndToEndFloorSeconds, kEndToEnd),
            result.MedianOf(&RunResult::SandboxPostSeconds, kEndToEnd),
            result.MedianOf(&RunResult::EndToEndRatio, kEndToEnd),
            result.MedianOf(&RunResult::EndToEndCpuRatio, kEndToEnd));
    }
    std::cout << FormatLine("for comparison: the floor's POSTs on one kept HTTP/1.1 connection %.3f s (upload/that "
                            "floor %.2f); TIBQuery fetch reading no column %.3f s\n",
                            best.KeptPostSeconds, best.KeptRatio(), best.LayerFetchSeconds)
              << std::flush;
}

void PrintSummary(const std::vector<CaseResult>& results)
{
    std::cout << "\nSummary (times: the shortest of each case's runs; ratios: the median of the runs' own ratios;\n"
                 "cpu: our own processor time; end to end: against the sandbox; MB = 2^20 bytes; peak = VmHWM of "
                 "the upload's own process)\n"
              << "        N  forced writes  upload s     rows/s  floor s  upload/floor  cpu ratio  end to end  peak MB\n";
    for (const CaseResult& result : results) {
        const RunResult best = result.Best();
        std::cout << FormatLine("%9lld  %-13s  %8.3f  %9.0f  %7.3f  %12.2f  %9.2f  %10s  %7.1f\n",
                                static_cast<long long>(result.Size), result.ForcedWrites ? "on" : "off",
                                best.UploadSeconds, static_cast<double>(result.Size) / best.UploadSeconds,
                                best.FloorSeconds(), result.MedianOf(&RunResult::Ratio),
                                result.MedianOf(&RunResult::CpuRatio),
                                result.EndToEndRuns() > 0
                                    ? FormatLine("%.2f", result.MedianOf(&RunResult::EndToEndRatio, kEndToEnd)).c_str()
                                    : "-",
                                Megabytes(best.UploadPeakBytes));
    }
    bool allMet = true;
    for (const CaseResult& result : results) {
        allMet = allMet && result.MedianOf(&RunResult::Ratio) <= kRatioTarget &&
                 result.MedianOf(&RunResult::CpuRatio) <= kRatioTarget;
    }
    std::cout << FormatLine("Target upload/floor at most %.2f by wall and by processor time: %s\n", kRatioTarget,
                            allMet ? "met in every case" : "missed in a case above");
    for (bool forcedWrites : {false, true}) {
        const CaseResult* smallest = nullptr;
        const CaseResult* largest = nullptr;
        for (const CaseResult& result : results) {
            if (result.ForcedWrites != forcedWrites) {
                continue;
            }
            smallest = smallest == nullptr || result.Size < smallest->Size ? &result : smallest;
            largest = largest == nullptr || result.Size > largest->Size ? &result : largest;
        }
        if (smallest != nullptr && largest != smallest) {
            const double growth =
                Megabytes(largest->Best().UploadPeakBytes) - Megabytes(smallest->Best().UploadPeakBytes);
            std::cout << FormatLine("Peak memory, forced writes %s: %lld rows %+.1f MB over %lld rows (target at most "
                                    "%.0f MB: %s)\n",
                                    forcedWrites ? "on" : "off", static_cast<long long>(largest->Size), growth,
                                    static_cast<long long>(smallest->Size), kMemoryGrowthTargetMb,
                                    MetOrMissed(growth, kMemoryGrowthTargetMb));
        }
    }
}

// A case's temporary folder (kept with --keep) holding the reference database with N goods,
// its page cache set and its file flushed to disk, and the copy of this program that runs the
// upload; prints what it made.
class CaseFolder {
public:
    CaseFolder(std::int64_t size, bool forcedWrites, const BenchOptions& options) : folder_("korvantis-bench-")
    {
        if (options.Keep) {
            folder_.Keep();
            std::cout << "folder        " << folder_.Path().string() << std::endl;
        }
        database_ = (folder_.Path() / "pharmacy.fdb").string();
        std::vector<std::string> create{"bash", options.Programs.CreateDatabaseScript.string(), database_, "--goods",
                                        std::to_string(size), "--force"};
        if (!forcedWrites) {
            create.push_back("--no-forced-writes");
        }
        std::string created = RunToEnd(create);
        while (!created.empty() && created.back() == '\n') {
            created.pop_back();
        }
        std::cout << "database      " << created << std::endl;
        if (options.PageBuffers > 0) {
            RunToEnd({"gfix", "-user", "SYSDBA", "-buffers", std::to_string(options.PageBuffers), database_});
            std::cout << "page buffers  " << options.PageBuffers << " (gfix -buffers)" << std::endl;
        }
        // The script writes the database without forced writes; written back during the upload,
        // its pages would slow the upload's synchronous writes and not the floor's that follow.
        FlushFileToDisk(database_);

        // The upload writes its part files and "_answer" next to its program: a copy in the folder.
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        uploader_ = folder_.Path() / self.filename();
        std::filesystem::copy_file(self, uploader_);
    }

    const TemporaryFolder& Folder() const { return folder_; }
    const std::string& Database() const { return database_; }
    const std::filesystem::path& Uploader() const { return uploader_; }

private:
    TemporaryFolder folder_;
    std::string database_;
    std::filesystem::path uploader_;
};

// A phase's arguments followed by the marketplace's base URL, MC code and token.
std::vector<std::string> MarketplaceArguments(std::vector<std::string> arguments, const std::string& baseUrl)
{
    for (const std::string& argument : {std::string("--url"), baseUrl, std::string("--mc"), std::string(kMcCode),
                                        std::string("--token"), std::string(kAuthToken)}) {
        arguments.push_back(argument);
    }
    return arguments;
}

CaseResult RunCase(std::int64_t size, bool forcedWrites, const BenchOptions& options)
{
    std::cout << "\n== " << size << " goods, forced writes " << (forcedWrites ? "on" : "off") << " ==" << std::endl;
    const CaseFolder prepared(size, forcedWrites, options);
    const TemporaryFolder& folder = prepared.Folder();
    const std::string& database = prepared.Database();
    const std::filesystem::path& uploader = prepared.Uploader();
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");

    // Every phase that posts gets a server of its own: a fresh receiver counts that phase's
    // items alone, and a fresh sandbox builds its price list from nothing.
    auto startReceiver = [&] {
        return std::make_unique<LoopbackServer>(
            ChildProcessSettings{.Command = {self.string(), "--phase", "receiver"}, .Output = ChildOutput::Pipe});
    };
    auto startSandbox = [&] {
        return std::make_unique<BenchSandbox>(options.Programs.Sandbox, kMcCode, kAuthToken,
                                              folder.Path() / "sandbox.log");
    };
    // A phase that posts to the server; the server's processor time meanwhile goes to serverCpu.
    auto runAgainst = [](LoopbackServer& server, const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, double& serverCpu) {
        const double before = ProcessCpuSeconds(server.Pid());
        Results results = RunPhaseProcess(program, arguments);
        serverCpu = ProcessCpuSeconds(server.Pid()) - before;
        return results;
    };
    // The timed upload.
    auto upload = [&](LoopbackServer& server, double& serverCpu) {
        return runAgainst(server, uploader,
                          MarketplaceArguments({"--phase", "upload", "--database", database}, server.BaseUrl()),
                          serverCpu);
    };
    // The floor's POSTs of the upload's part files, on a new connection each as every request
    // of the upload must go out, or on one kept connection.
    std::int64_t parts = 0;
    auto post = [&](LoopbackServer& server, bool connectionPerRequest, double& serverCpu) {
        std::vector<std::string> arguments = MarketplaceArguments(
            {"--phase", "post", "--parts-folder", folder.Path().string(), "--parts", std::to_string(parts)},
            server.BaseUrl());
        if (connectionPerRequest) {
            arguments.push_back("--connection-per-request");
        }
        return runAgainst(server, self, arguments, serverCpu);
    };

    // The floor writes its files where its earlier runs wrote them, as the upload does.
    const std::filesystem::path filesFolder = folder.Path() / "floor-files";
    std::filesystem::create_directory(filesFolder);

    CaseResult result;
    result.Size = size;
    result.ForcedWrites = forcedWrites;
    for (std::int64_t runNumber = 1; runNumber <= options.Repeat; ++runNumber) {
        RunResult run;
        double unused = 0;
        Results uploaded;
        {
            auto receiver = startReceiver();
            uploaded = upload(*receiver, unused);
            parts = CheckUploadJournal(uploaded, size);
            CheckReceiverCount(receiver->BaseUrl(), size, parts, "upload");
        }
        run.UploadSeconds = Number(uploaded, "seconds");
        run.UploadCpuSeconds = Number(uploaded, "phase_cpu");
        run.UploadSystemSeconds = Number(uploaded, "phase_system");
        run.UploadPeakBytes = Bytes(uploaded, "peak_bytes");
        run.UploadPeakBeforeBytes = Bytes(uploaded, "peak_before_bytes");

        Results fetch = RunPhaseProcess(self, {"--phase", "fetch", "--database", database});
        Require(Integer(fetch, "rows") == size, kNotDone + "the bare fetch read " + fetch.at("rows") + " rows");
        run.FetchSeconds = Number(fetch, "seconds");
        run.FetchCpuSeconds = Number(fetch, "phase_cpu");
        run.FetchSystemSeconds = Number(fetch, "phase_system");
        run.FetchPeakBytes = Bytes(fetch, "peak_bytes");

        Results files = RunPhaseProcess(self, {"--phase", "files", "--parts-folder", folder.Path().string(), "--parts",
                                               std::to_string(parts), "--files-folder", filesFolder.string()});
        run.FilesSeconds = Number(files, "seconds");
        run.FilesCpuSeconds = Number(files, "phase_cpu");
        run.FilesSystemSeconds = Number(files, "phase_system");

        {
            auto receiver = startReceiver();
            Results posted = post(*receiver, true, unused);
            CheckReceiverCount(receiver->BaseUrl(), size, parts, "floor's POSTs");
            run.PostSeconds = Number(posted, "seconds");
            run.PostCpuSeconds = Number(posted, "phase_cpu");
            run.PostSystemSeconds = Number(posted, "phase_system");
            run.PostPeakBytes = Bytes(posted, "peak_bytes");
            run.PostConnections = Integer(posted, "connections");
        }
        {
            auto receiver = startReceiver();
            run.KeptPostSeconds = Number(post(*receiver, false, unused), "seconds");
        }

        Results journal =
            RunPhaseProcess(self, {"--phase", "journal", "--database", database, "--task", uploaded.at("task")});
        run.JournalSeconds = Number(journal, "seconds");
        run.JournalCpuSeconds = Number(journal, "phase_cpu");
        run.JournalSystemSeconds = Number(journal, "phase_system");
        run.JournalPeakBytes = Bytes(journal, "peak_bytes");
        run.LayerFetchSeconds = Number(RunPhaseProcess(self, {"--phase", "layer-fetch", "--database", database}), "seconds");

        std::cout << FormatLine("run %lld  upload %.3f s | floor %.3f s = fetch %.3f + files %.3f + post %.3f + journal "
                                "%.3f | ratio %.2f | processor time upload %.3f, floor %.3f: %.2f",
                                static_cast<long long>(runNumber), run.UploadSeconds, run.FloorSeconds(),
                                run.FetchSeconds, run.FilesSeconds, run.PostSeconds, run.JournalSeconds, run.Ratio(),
                                run.UploadCpuSeconds, run.FloorCpuSeconds(), run.CpuRatio())
                  << std::flush;

        if (runNumber <= options.SandboxRuns) {
            run.EndToEnd = true;
            {
                auto sandbox = startSandbox();
                Results endToEnd = upload(*sandbox, run.SandboxUploadSandboxCpuSeconds);
                CheckUploadJournal(endToEnd, size);
                CheckSandboxState(sandbox->BaseUrl(), size, parts);
                run.SandboxUploadSeconds = Number(endToEnd, "seconds");
                run.SandboxUploadCpuSeconds = Number(endToEnd, "phase_cpu");
            }
            {
                auto sandbox = startSandbox();
                Results posted = post(*sandbox, true, run.SandboxPostSandboxCpuSeconds);
                run.SandboxPostSeconds = Number(posted, "seconds");
                run.SandboxPostCpuSeconds = Number(posted, "phase_cpu");
            }
            std::cout << FormatLine(" | end to end: upload %.3f s, floor %.3f s, ratio %.2f", run.SandboxUploadSeconds,
                                    run.EndToEndFloorSeconds(), run.EndToEndRatio());
        }
        std::cout << std::endl;
        result.Runs.push_back(run);
    }
    result.Parts = parts;
    for (std::int64_t part = 1; part <= result.Parts; ++part) {
        result.PartBytes += std::filesystem::file_size(PartFile(folder.Path(), part));
    }
    PrintCase(result);
    return result;
}

// ---------------------------------------------------------------------------------------
// Behind a rate limit: the exchange cycle's full upload against the sandbox limited as a
// proxy's stock limit with nodelay limits it: a bucket of B requests that gains R a second,
// a request that finds it empty answered 429 at once, without Retry-After.

// What one run behind the limit did.
struct LimitedRun {
    // The requests made, every attempt: the DELETE's and the parts'.
    std::int64_t Requests = 0;
    std::int64_t Deletes = 0;
    // Of these, those that passed the limit and those it answered 429.
    std::int64_t Passed = 0;
    std::int64_t TooManyRequests = 0;
    double UploadSeconds = 0;
    // The requests that passed, at the limit's rate.
    double AllowedSeconds = 0;

    double TooManyShare() const { return static_cast<double>(TooManyRequests) / static_cast<double>(Requests); }
    double AllowedRatio() const { return AllowedSeconds / UploadSeconds; }
    bool MetTargets() const { return AllowedRatio() >= kAllowedRatioTarget && TooManyShare() <= kTooManyShareTarget; }
};

struct LimitedCaseResult : BenchCase<LimitedRun> {
    std::int64_t Parts = 0;

    bool MetTargets() const
    {
        return MedianOf(&LimitedRun::AllowedRatio) >= kAllowedRatioTarget &&
               MedianOf(&LimitedRun::TooManyShare) <= kTooManyShareTarget;
    }
};

const char* MetOrMissedAtLeast(double value, double target)
{
    return value >= target ? "met" : "missed";
}

// Fails unless the upload behind the limit ended its task with ENDFLAG 1, the DELETE and every
// part were taken once each, and every other request was answered 429. Gives the run's
// requests and time as its journal and its phase counted them.
LimitedRun CheckLimitedUploadJournal(const Results& upload, std::int64_t size)
{
    const std::int64_t parts = (size + 499) / 500;
    LimitedRun run;
    run.Requests = Integer(upload, "run_requests");
    run.Deletes = Integer(upload, "run_deletes");
    run.TooManyRequests = Integer(upload, "run_too_many");
    const std::int64_t taken = Integer(upload, "run_taken");
    Require(upload.at("end_flag") == "1",
            kNotDone + "the task ended with ENDFLAG " + upload.at("end_flag") + " \"" + upload.at("end_text") + "\"");
    // The task's own requests are its parts, and the DELETE where the task journals it too.
    const std::int64_t accepted = Integer(upload, "accepted");
    const std::int64_t ownDelete = accepted - parts;
    Require((ownDelete == 0 || ownDelete == 1) && taken == parts + 1,
            kNotDone + std::to_string(taken) + " requests taken, " + upload.at("accepted") +
                " of them the task's, the DELETE and " + std::to_string(parts) + " parts expected");
    Require(run.Requests == taken + run.TooManyRequests,
            kNotDone + std::to_string(run.Requests) + " requests journalled: " + std::to_string(taken) + " taken, " +
                std::to_string(run.TooManyRequests) + " answered 429, and others, where none was expected");
    // Each answer to a part is logged as a block; the DELETE's is not.
    Require(Integer(upload, "ok_answers") == parts &&
                Integer(upload, "log_blocks") + ownDelete * run.Deletes == Integer(upload, "requests"),
            kNotDone + upload.at("ok_answers") + " \"ok\" answers in " + upload.at("log_blocks") + " log blocks for " +
                upload.at("requests") + " requests of the parts");
    run.UploadSeconds = Number(upload, "seconds");
    return run;
}

// Fails unless the sandbox took one DELETE and counted the requests the journal holds: those
// taken passed its limit, those answered 429 it refused. Gives the run with the requests that
// passed and the time the limit allows them.
LimitedRun CheckLimitedSandboxCounts(LimitedRun run, const PriceItemCounter& sandbox, std::int64_t rateLimit)
{
    const std::int64_t taken = run.Requests - run.TooManyRequests;
    Require(sandbox.Deletions == 1,
            kNotDone + "the sandbox took " + std::to_string(sandbox.Deletions) + " DELETEs, 1 expected");
    Require(sandbox.Requests == taken && sandbox.RateLimited == run.TooManyRequests,
            kNotDone + "the sandbox passed " + std::to_string(sandbox.Requests) + " requests and refused " +
                std::to_string(sandbox.RateLimited) + ", the journal has " + std::to_string(taken) + " taken and " +
                std::to_string(run.TooManyRequests) + " answered 429");
    run.Passed = sandbox.Requests;
    run.AllowedSeconds = static_cast<double>(run.Passed) / static_cast<double>(rateLimit);
    return run;
}

void PrintLimitedRun(std::int64_t runNumber, std::int64_t parts, const LimitedRun& run, std::int64_t rateLimit)
{
    std::cout << FormatLine("run %lld  parts %lld | requests %lld = DELETE %lld + POST %lld | 429: %lld, %.1f%% (target "
                            "at most %.0f%%: %s) | upload %.3f s, the limit allows %.3f s (%lld passed / %lld a "
                            "second) | allowed/taken %.2f (target at least %.2f: %s)\n",
                            static_cast<long long>(runNumber), static_cast<long long>(parts),
                            static_cast<long long>(run.Requests), static_cast<long long>(run.Deletes),
                            static_cast<long long>(run.Requests - run.Deletes),
                            static_cast<long long>(run.TooManyRequests), 100 * run.TooManyShare(),
                            100 * kTooManyShareTarget, MetOrMissed(run.TooManyShare(), kTooManyShareTarget),
                            run.UploadSeconds, run.AllowedSeconds, static_cast<long long>(run.Passed),
                            static_cast<long long>(rateLimit), run.AllowedRatio(), kAllowedRatioTarget,
                            MetOrMissedAtLeast(run.AllowedRatio(), kAllowedRatioTarget))
              << std::flush;
}

void PrintLimitedCase(const LimitedCaseResult& result)
{
    const double share = result.MedianOf(&LimitedRun::TooManyShare);
    const double ratio = result.MedianOf(&LimitedRun::AllowedRatio);
    std::cout << FormatLine("every run: task ENDFLAG 1, the DELETE and %lld parts taken once each, every other "
                            "request answered 429 (the journal and the sandbox agree), the sandbox holds each of the "
                            "%lld items once\n",
                            static_cast<long long>(result.Parts), static_cast<long long>(result.Size))
              << FormatLine("median of %zu runs: upload %.3f s, the limit allows %.3f s, allowed/taken %.2f (target "
                            "at least %.2f: %s); 429 share %.1f%% (target at most %.0f%%: %s)\n",
                            result.Runs.size(), result.MedianOf(&LimitedRun::UploadSeconds),
                            result.MedianOf(&LimitedRun::AllowedSeconds), ratio, kAllowedRatioTarget,
                            MetOrMissedAtLeast(ratio, kAllowedRatioTarget), 100 * share, 100 * kTooManyShareTarget,
                            MetOrMissed(share, kTooManyShareTarget))
              << std::flush;
}

void PrintLimitedSummary(const std::vector<LimitedCaseResult>& results, const BenchOptions& options)
{
    std::cout << FormatLine("\nSummary behind a rate limit of %lld requests a second, burst %lld, no Retry-After "
                            "(medians of each case's runs;\nallowed = requests passed / rate)\n",
                            static_cast<long long>(options.RateLimit), static_cast<long long>(options.Burst))
              << "        N  forced writes  parts  requests  429 share  upload s  allowed s  allowed/taken  runs met\n";
    bool allMet = true;
    for (const LimitedCaseResult& result : results) {
        const auto runsMet = std::count_if(result.Runs.begin(), result.Runs.end(),
                                           [](const LimitedRun& run) { return run.MetTargets(); });
        std::cout << FormatLine("%9lld  %-13s  %5lld  %8.0f  %8.1f%%  %8.3f  %9.3f  %13.2f  %6lld/%zu\n",
                                static_cast<long long>(result.Size), result.ForcedWrites ? "on" : "off",
                                static_cast<long long>(result.Parts), result.MedianOf(&LimitedRun::Requests),
                                100 * result.MedianOf(&LimitedRun::TooManyShare),
                                result.MedianOf(&LimitedRun::UploadSeconds),
                                result.MedianOf(&LimitedRun::AllowedSeconds),
                                result.MedianOf(&LimitedRun::AllowedRatio), static_cast<long long>(runsMet),
                                result.Runs.size());
        allMet = allMet && result.MetTargets();
    }
    std::cout << FormatLine("Targets allowed/taken at least %.2f and 429 share at most %.0f%%, on the medians: %s\n",
                            kAllowedRatioTarget, 100 * kTooManyShareTarget,
                            allMet ? "met in every case" : "missed in a case above");
}

LimitedCaseResult RunLimitedCase(std::int64_t size, bool forcedWrites, const BenchOptions& options)
{
    std::cout << "\n== " << size << " goods, forced writes " << (forcedWrites ? "on" : "off") << ", rate limit "
              << options.RateLimit << " requests a second, burst " << options.Burst << " ==" << std::endl;
    const CaseFolder prepared(size, forcedWrites, options);
    const std::vector<std::string> limit{"--rate-limit", std::to_string(options.RateLimit), "--burst",
                                         std::to_string(options.Burst)};
    LimitedCaseResult result;
    result.Size = size;
    result.ForcedWrites = forcedWrites;
    result.Parts = (size + 499) / 500;
    for (std::int64_t runNumber = 1; runNumber <= options.Repeat; ++runNumber) {
        // A fresh sandbox, its bucket full; the upload, in a fresh process, has learned no pace.
        LimitedRun run;
        {
            BenchSandbox sandbox(options.Programs.Sandbox, kMcCode, kAuthToken,
                                 prepared.Folder().Path() / "sandbox.log", limit);
            const Results uploaded = RunPhaseProcess(
                prepared.Uploader(),
                MarketplaceArguments({"--phase", "upload", "--database", prepared.Database(), "--delete-first"},
                                     sandbox.BaseUrl()));
            run = CheckLimitedUploadJournal(uploaded, size);
            run = CheckLimitedSandboxCounts(run, CheckSandboxState(sandbox.BaseUrl(), size, result.Parts),
                                            options.RateLimit);
        }
        PrintLimitedRun(runNumber, result.Parts, run, options.RateLimit);
        result.Runs.push_back(run);
    }
    PrintLimitedCase(result);
    return result;
}

// ---------------------------------------------------------------------------------------
// Behind a real proxy's limit: exchange cycles until the store is whole.

struct ProxyCycle {
    std::int64_t Requests = 0;
    std::int64_t Taken = 0;
    std::int64_t TooManyRequests = 0;
    std::int64_t Deletes = 0;
    std::int64_t Items = 0;
    std::int64_t FailedTasks = 0;
    double Started = 0;
    double Ended = 0;
};

struct ProxyCaseResult {
    std::int64_t Size = 0;
    std::vector<ProxyCycle> Cycles;

    bool Whole() const { return !Cycles.empty() && Cycles.back().Items == Size; }
    std::int64_t Sum(std::int64_t ProxyCycle::*member) const
    {
        std::int64_t sum = 0;
        for (const ProxyCycle& cycle : Cycles) {
            sum += cycle.*member;
        }
        return sum;
    }
    double TooManyShare() const
    {
        return static_cast<double>(Sum(&ProxyCycle::TooManyRequests)) / static_cast<double>(Sum(&ProxyCycle::Requests));
    }
};

ProxyCaseResult RunProxyCase(std::int64_t size, const BenchOptions& options, const ProxyLimit& limit)
{
    std::cout << "\n== " << size << " goods, forced writes off, " << limit.Description() << " ==" << std::endl;
    const CaseFolder prepared(size, false, options);
    BenchSandbox sandbox(options.Programs.Sandbox, kMcCode, kAuthToken, prepared.Folder().Path() / "sandbox.log");
    BenchProxy proxy(limit, sandbox.BaseUrl(), prepared.Folder().Path());
    std::cout << "proxy         " << ProxyName(limit.Kind) << " on " << proxy.BaseUrl() << ", sandbox on "
              << sandbox.BaseUrl() << std::endl;
    const Results ran = RunPhaseProcess(
        prepared.Uploader(),
        MarketplaceArguments({"--phase", "cycles", "--database", prepared.Database(), "--sandbox-url", sandbox.BaseUrl(),
                              "--size", std::to_string(size), "--cycles", std::to_string(options.Cycles), "--cycle-gap",
                              std::to_string(options.CycleGap)},
                             proxy.BaseUrl()));
    ProxyCaseResult result;
    result.Size = size;
    for (std::int64_t number = 1; number <= Integer(ran, "cycles"); ++number) {
        const std::string key = "cycle_" + std::to_string(number) + "_";
        ProxyCycle cycle{Integer(ran, key + "requests"), Integer(ran, key + "taken"), Integer(ran, key + "too_many"),
                         Integer(ran, key + "deletes"),  Integer(ran, key + "items"), Integer(ran, key + "failed_tasks"),
                         Number(ran, key + "started"),   Number(ran, key + "ended")};
        std::cout << FormatLine("cycle %2lld  %8.1f s to %8.1f s | requests %5lld, taken %5lld, 429: %4lld (%.1f%%), "
                                "DELETE %lld | failed tasks %lld | store holds %lld of %lld items\n",
                                static_cast<long long>(number), cycle.Started, cycle.Ended,
                                static_cast<long long>(cycle.Requests), static_cast<long long>(cycle.Taken),
                                static_cast<long long>(cycle.TooManyRequests),
                                cycle.Requests > 0 ? 100.0 * static_cast<double>(cycle.TooManyRequests) /
                                                         static_cast<double>(cycle.Requests)
                                                   : 0.0,
                                static_cast<long long>(cycle.Deletes), static_cast<long long>(cycle.FailedTasks),
                                static_cast<long long>(cycle.Items), static_cast<long long>(size));
        result.Cycles.push_back(cycle);
    }
    const double passedSeconds = static_cast<double>(result.Sum(&ProxyCycle::Taken)) / static_cast<double>(limit.Rate);
    if (result.Whole()) {
        std::cout << FormatLine("whole store after %zu cycles, %.1f s from the first cycle's start; the limit lets its "
                                "%lld taken requests through in %.1f s at the least\n",
                                result.Cycles.size(), result.Cycles.back().Ended,
                                static_cast<long long>(result.Sum(&ProxyCycle::Taken)), passedSeconds);
    } else {
        std::cout << FormatLine("store NOT whole after %zu cycles (the bound), %.1f s: it holds %lld of %lld items\n",
                                result.Cycles.size(), result.Cycles.empty() ? 0.0 : result.Cycles.back().Ended,
                                static_cast<long long>(result.Cycles.empty() ? 0 : result.Cycles.back().Items),
                                static_cast<long long>(size));
    }
    std::cout << FormatLine("in all: requests %lld, 429: %lld (%.1f%%), DELETE %lld%s\n",
                            static_cast<long long>(result.Sum(&ProxyCycle::Requests)),
                            static_cast<long long>(result.Sum(&ProxyCycle::TooManyRequests)), 100 * result.TooManyShare(),
                            static_cast<long long>(result.Sum(&ProxyCycle::Deletes)),
                            result.Sum(&ProxyCycle::Deletes) > 1 ? " (the store was emptied again)" : "")
              << std::flush;
    return result;
}

// False when only the usage is to be printed.
bool ParseCommandLine(const std::vector<std::string>& arguments, BenchOptions& bench, PhaseOptions& phase)
{
    OptionParser parser;
    bench.Programs.AddOptions(parser, false);
    parser.Value("--forced-writes", [&](const std::string& value) { bench.ForcedWrites = ParseForcedWrites(value); })
        .Count("--repeat", bench.Repeat, 1, 1000)
        .Count("--sandbox-runs", bench.SandboxRuns, 0, 1000)
        .Count("--page-buffers", bench.PageBuffers, 0, 131072)
        .Flag("--connection-per-request", phase.ConnectionPerRequest)
        .Count("--rate-limit", bench.RateLimit, 1, 100000)
        .Count("--burst", bench.Burst, 1, 1000000)
        .Flag("--delete-first", phase.DeleteFirst)
        .Value("--proxy", [&](const std::string& value) { bench.Proxy = ParseProxyKind(value); })
        .Value("--retry-after",
               [&](const std::string& value) { bench.RetryAfter = ParseCount(value, "--retry-after", 0, 86400); })
        .Count("--cycles", bench.Cycles, 1, 1000)
        .Count("--cycle-gap", bench.CycleGap, 0, 3600)
        .Text("--sandbox-url", phase.SandboxUrl)
        .Count("--size", phase.Size, 1, 99999999)
        .Flag("--keep", bench.Keep)
        .Text("--phase", phase.Phase)
        .Text("--database", phase.Database)
        .Text("--url", phase.BaseUrl)
        .Text("--mc", phase.McCode)
        .Text("--token", phase.AuthToken)
        .Text("--parts-folder", phase.PartsFolder)
        .Text("--files-folder", phase.FilesFolder)
        .Count("--parts", phase.Parts, 1, 99999999)
        .Value("--task",
               [&](const std::string& value) {
                   if (!TryParseInt64(value, phase.TaskId)) {
                       throw UsageError("--task: expected a task id, got \"" + value + "\"");
                   }
               })
        .Arguments([&](const std::string& argument) {
            bench.Sizes.push_back(ParseCount(argument, "number of goods", 1, 99999999));
        });
    return parser.Parse(arguments);
}

int Run(const std::vector<std::string>& arguments)
{
    BenchOptions bench;
    PhaseOptions phase;
    if (!ParseCommandLine(arguments, bench, phase)) {
        std::cout << kUsage;
        return EXIT_SUCCESS;
    }
    if (!phase.Phase.empty()) {
        phase.Cycles = bench.Cycles;
        phase.CycleGap = bench.CycleGap;
        RunPhase(phase);
        return EXIT_SUCCESS;
    }
    if (bench.Proxy) {
        if (bench.RateLimit == 0) {
            throw UsageError("--proxy: expected together with --rate-limit");
        }
        if (bench.Burst > 0 && *bench.Proxy == ProxyKind::HaProxy) {
            throw UsageError("--burst: only for nginx; HAProxy's sliding window has none");
        }
        bench.Programs.FindAndRequire(false);
        const ProxyLimit limit{*bench.Proxy, bench.RateLimit, bench.Burst, bench.RetryAfter};
        for (std::int64_t size : bench.Sizes.empty() ? std::vector<std::int64_t>{100000} : bench.Sizes) {
            RunProxyCase(size, bench, limit);
        }
        return EXIT_SUCCESS;
    }
    if (bench.RetryAfter) {
        throw UsageError("--retry-after: expected only together with --proxy");
    }
    if (bench.Burst > 0 && bench.RateLimit == 0) {
        throw UsageError("--burst " + std::to_string(bench.Burst) + ": expected only together with --rate-limit");
    }
    const bool limited = bench.RateLimit > 0;
    if (bench.Sizes.empty()) {
        bench.Sizes = limited ? std::vector<std::int64_t>{100000} : std::vector<std::int64_t>{100000, 1000000};
    }
    if (bench.ForcedWrites.empty()) {
        bench.ForcedWrites = limited ? std::vector<bool>{false} : std::vector<bool>{false, true};
    }
    if (bench.Burst == 0) {
        bench.Burst = bench.RateLimit;
    }
    bench.Programs.FindAndRequire(false);
    if (limited) {
        std::vector<LimitedCaseResult> results;
        for (std::int64_t size : bench.Sizes) {
            for (bool forcedWrites : bench.ForcedWrites) {
                results.push_back(RunLimitedCase(size, forcedWrites, bench));
            }
        }
        PrintLimitedSummary(results, bench);
        return EXIT_SUCCESS;
    }
    std::vector<CaseResult> results;
    for (std::int64_t size : bench.Sizes) {
        for (bool forcedWrites : bench.ForcedWrites) {
            results.push_back(RunCase(size, forcedWrites, bench));
        }
    }
    PrintSummary(results);
    return EXIT_SUCCESS;
}

}  // namespace

}  // namespace korvantis::bench

int main(int argc, char** argv)
{
    // Once at the start of the program, as a host of the engine does, so that no timed phase
    // (the upload's or its floor's) pays for it.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return korvantis::bench::BenchmarkMain("korvantis-bench-prices", korvantis::bench::kUsage, argc, argv, korvantis::bench::Run);
}
