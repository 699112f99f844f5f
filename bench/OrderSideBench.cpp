// korvantis-bench-orders: times the order side of the exchange against the sandbox
// marketplace, for several numbers of orders: the import of N new orders given in one answer
// (ImportOrders), and the upload of N waiting status changes (UploadOrderStatuses), each next
// to its floor, the same statements, commits, requests and work files made bare with
// Firebird's OO API and libcurl. It tells whether the cost per order stays the same from the
// smallest number to the largest.
//
// Every run works on a fresh copy of a database made once, and every phase runs in a fresh
// process (this program again, with --phase), so that only one process at a time opens the
// embedded database.

#include "bench/BenchCase.h"
#include "bench/BenchCommandLine.h"
#include "bench/BenchDatabase.h"
#include "bench/BenchProcess.h"
#include "bench/BenchSandbox.h"
#include "bench/RawOrderSide.h"

#include "common/Helpers.h"
#include "common/QueryFactory.h"
#include "engine/ExchangeSettings.h"
#include "engine/OrderImport.h"
#include "engine/OrderStatusUpload.h"
#include "platform/Database.h"
#include "platform/ProgramFolder.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvantis::bench {

namespace {

using nlohmann::json;

constexpr const char* kCharacterSet = "WIN1251";
constexpr const char* kMcCode = "bench-mc";
constexpr const char* kAuthToken = "bench-token";
constexpr const char* kStoreId = "bench-store";
// The marginal cost per order of the larger sizes may exceed that of the smaller ones by this
// factor and still count as flat: the first step is a few tens of milliseconds, which a busy
// machine moves by a fifth; a cost that grows with the number of orders grows far more.
constexpr double kFlatTolerance = 1.5;

constexpr const char* kUsage =
    "usage: korvantis-bench-orders [--forced-writes off|on|both] [--repeat K] [--lines L]\n"
    "                              [--only import|status] [--sandbox PROGRAM] [--create-database SCRIPT]\n"
    "                              [--keep] [N ...]\n"
    "For each forced-writes setting (default both), creates the reference database once with goods\n"
    "enough for every line, and for each N (default 10 100 1000):\n"
    "  the order import: N new orders of L lines (default 5), all in one answer of the sandbox,\n"
    "    taken by ImportOrders;\n"
    "  the status upload: N waiting status changes of orders taken before (not timed), sent by\n"
    "    UploadOrderStatuses;\n"
    "each K times (default 3; the sizes in turn within each round) on a fresh copy of the database,\n"
    "next to its floor (the same work made bare through Firebird's OO API and libcurl). Prints wall\n"
    "and processor time, time per order, the bytes the database engine wrote (page writes times the\n"
    "page size) and the file's growth, the size of I_SOURCE, the ratio engine/floor (median of the\n"
    "runs' own ratios), and whether the cost per order stays flat from the smallest N to the largest\n"
    "(the marginal cost of the last step against the first, in processor time and bytes written).\n"
    "--keep leaves the temporary folder (databases, work files, sandbox log) in place.\n"
    "(--phase import|import-floor|status|status-floor|status-setup runs one phase; the program runs\n"
    "itself so.)\n";

// ---------------------------------------------------------------------------------------
// The orders and status changes of a run.

// The goods of line `index` of all lines of a run: every goods number but those ending in 0,
// which the reference database keeps without stock, so that every line of quantity 1 finds
// stock of its own.
std::int64_t LineGoodsNumber(std::int64_t index)
{
    return index / 9 * 10 + index % 9 + 1;
}

std::string PartId(std::int64_t goodsNumber)
{
    return std::to_string(100000 + goodsNumber);
}

// Goods enough for `lines` lines.
std::int64_t GoodsFor(std::int64_t lines)
{
    return LineGoodsNumber(lines) + 10;
}

// Marketplace orders 1 to N, each with its own goods in its lines.
json BenchOrders(std::int64_t orders, std::int64_t lines)
{
    json list = json::array();
    for (std::int64_t id = 1; id <= orders; ++id) {
        json items = json::array();
        double total = 0;
        for (std::int64_t line = 0; line < lines; ++line) {
            const double price = 100 + static_cast<double>((id * 7 + line * 13) % 900) + 0.25;
            items.push_back({{"id", id * 100 + line + 1},
                             {"item_id", PartId(LineGoodsNumber((id - 1) * lines + line))},
                             {"quantity", 1},
                             {"price", price}});
            total += price;
        }
        char phone[32];
        std::snprintf(phone, sizeof phone, "+7999%07lld", static_cast<long long>(id));
        list.push_back({{"id", id},
                        {"fio", "Иванова Мария Петровна"},
                        {"email", "buyer" + std::to_string(id) + "@example.com"},
                        {"phone", phone},
                        {"status_id", 1},
                        {"creation_date", 1709629200 + id * 60},
                        {"total_amount", total},
                        {"items", std::move(items)}});
    }
    return list;
}

// The status change the pharmacy queues for order `id`: status 2, reserved until a day, its lines.
std::string StatusChange(std::int64_t id, std::int64_t lines)
{
    std::string items;
    for (std::int64_t line = 0; line < lines; ++line) {
        if (line > 0) {
            items += '\t';
        }
        items += PartId(LineGoodsNumber((id - 1) * lines + line)) + "=1";
    }
    return "id=" + std::to_string(id) + "\r\nstatus_id=2\r\nreservation_end_date=45356.5\r\nitems=" + items;
}

// ---------------------------------------------------------------------------------------
// Phases: each runs in a process of its own.

struct PhaseOptions {
    std::string Phase;
    std::string Database;
    std::string BaseUrl;
    std::int64_t Orders = 0;
    std::int64_t Lines = 0;
};

// The engine's connection, pointed at the sandbox and the bench store, with the settings read.
void OpenExchange(TIBDatabase& database, const PhaseOptions& options)
{
    ConnectEmbedded(database, options.Database, kCharacterSet);
    ExchangeDb = &database;
    PointAtSandbox(database, options.BaseUrl, kMcCode, kAuthToken);
    auto query = CreateQuery(database);
    query->SetSQL("update PARAMS set PARAM_VALUE = :value where PARAM_ID = 'KORVANTIS_STORE_UUID'");
    query->ParamByName("value").SetString(kStoreId);
    query->ExecSQL();
    query->Transaction()->Commit();
    LoadExchangeSettings([](const std::string&) {});
}

std::int64_t CountRows(TIBDatabase& database, const std::string& sql)
{
    auto query = CreateQuery(database);
    query->SetSQL(sql);
    query->Open();
    const TField& field = query->Fields().at(0);
    const std::int64_t count = field.IsNull() ? 0 : field.AsInt64();
    query->Close();
    query->Transaction()->Commit();
    return count;
}

// What the import left in the database, for the parent to check and print.
void ReportImportRows(TIBDatabase& database)
{
    Report("orders", CountRows(database, "select count(*) from I_ORDERS"));
    Report("refused", CountRows(database, "select count(*) from I_ORDERS where STATUS = -3"));
    Report("lines",
           CountRows(database, "select count(*) from ORDER_LINES l join I_ORDERS i on i.ORDER_ID = l.ORDER_ID"));
    Report("source_bytes", CountRows(database, "select sum(octet_length(I_SOURCE)) from I_ORDERS"));
    // The same I_SOURCE texts give the same sum, in the engine's database and in the floor's.
    Report("source_check", CountRows(database, "select sum(mod(hash(I_SOURCE), 1000000007)) from I_ORDERS"));
    Report("task_ends", CountRows(database, "select count(*) from I_ORDER_TASKS where TASK_TYPE = 'GETORDERS' and "
                                            "ENDFLAG = 1"));
    Report("requests", CountRows(database, "select count(*) from KV$PROT where ENDFLAG = 1"));
}

void ReportStatusRows(TIBDatabase& database)
{
    Report("sent", CountRows(database, "select count(*) from I_ORDER_TASKS where TASK_TYPE = 'SET_ORDER_STATUS' and "
                                       "STATUS = 1 and ENDFLAG = 1"));
    Report("failed", CountRows(database, "select count(*) from I_ORDER_TASKS where TASK_TYPE = 'SET_ORDER_STATUS' "
                                         "and ENDFLAG = -2"));
    Report("requests", CountRows(database, "select count(*) from KV$PROT where ENDFLAG = 1 and METHOD = 'POST' and "
                                           "CMD = '/exch/v4/orders'"));
}

// Runs the work and reports the pages the database engine wrote meanwhile.
void ReportPageWrites(TIBDatabase& database, const std::function<void()>& work)
{
    const PageWrites before = ReadPageWrites(database);
    work();
    const PageWrites after = ReadPageWrites(database);
    Report("page_writes", after.Pages - before.Pages);
    Report("page_size", after.PageSize);
}

void ReportTimes(double seconds, double cpuSeconds)
{
    ReportSeconds("seconds", seconds);
    ReportSeconds("phase_cpu", cpuSeconds);
}

// A task of the engine, timed, between the readings of the database's page writes; then what
// it left in the database (reportRows).
void RunEngineTask(const PhaseOptions& options, const std::function<void(TIBDatabase&, const TLogProc&)>& task,
                   void (*reportRows)(TIBDatabase&))
{
    TIBDatabase database;
    OpenExchange(database, options);
    std::int64_t logLines = 0;
    TLogProc log = [&](const std::string&) { ++logLines; };
    ReportPageWrites(database, [&] {
        Stopwatch stopwatch;
        task(database, log);
        ReportTimes(stopwatch.WallSeconds(), stopwatch.CpuSeconds());
    });
    Report("log_lines", logLines);
    reportRows(database);
    ExchangeDb = nullptr;
}

// The same for the task's floor, which opens its own attachment, timed from its first
// statement; this connection only reads the figures around it.
void RunFloorTask(const PhaseOptions& options, RawOrderSideResult (*floor)(const RawExchange&),
                  void (*reportRows)(TIBDatabase&))
{
    TIBDatabase database;
    OpenExchange(database, options);
    const RawExchange exchange{options.Database, kCharacterSet, options.BaseUrl, kMcCode, kAuthToken};
    ReportPageWrites(database, [&] {
        const RawOrderSideResult result = floor(exchange);
        ReportTimes(result.Seconds, result.CpuSeconds);
    });
    reportRows(database);
    ExchangeDb = nullptr;
}

void RunImportPhase(const PhaseOptions& options)
{
    RunEngineTask(
        options, [](TIBDatabase& database, const TLogProc& log) { ImportOrders(database, log); }, ReportImportRows);
}

void RunStatusPhase(const PhaseOptions& options)
{
    RunEngineTask(
        options,
        [](TIBDatabase& database, const TLogProc& log) {
            auto cycle = CreateQuery(database);
            UploadOrderStatuses(*cycle->Transaction(), log);
            cycle->Transaction()->Commit();
        },
        ReportStatusRows);
}

// Takes the orders the sandbox offers (they are the ones the status changes belong to), then
// queues a status change for each, as the pharmacy's system does.
void RunStatusSetupPhase(const PhaseOptions& options)
{
    TIBDatabase database;
    OpenExchange(database, options);
    const TTaskEnd end = ImportOrders(database, [](const std::string&) {});
    if (end.EndFlag != 1) {
        throw std::runtime_error("The orders for the status changes were not taken: " + end.EndText);
    }
    auto query = CreateQuery(database);
    for (std::int64_t id = 1; id <= options.Orders; ++id) {
        query->SetSQL("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS) values "
                      "(gen_id(gen_i_order_tasks_id, 1), 'SET_ORDER_STATUS', :data, 0)");
        query->ParamByName("data").SetString(StatusChange(id, options.Lines));
        query->ExecSQL();
    }
    query->Transaction()->Commit();
    Report("orders", CountRows(database, "select count(*) from I_ORDERS"));
    ExchangeDb = nullptr;
}

void RunPhase(const PhaseOptions& options)
{
    if (options.Phase == "import") {
        RunImportPhase(options);
    } else if (options.Phase == "import-floor") {
        RunFloorTask(options, ImportOrdersRaw, ReportImportRows);
    } else if (options.Phase == "status") {
        RunStatusPhase(options);
    } else if (options.Phase == "status-floor") {
        RunFloorTask(options, UploadOrderStatusesRaw, ReportStatusRows);
    } else if (options.Phase == "status-setup") {
        RunStatusSetupPhase(options);
    } else {
        throw UsageError("--phase: expected import, import-floor, status, status-floor or status-setup, got \"" +
                         options.Phase + "\"");
    }
    ReportProcessUsage();
    std::cout << std::flush;
}

// ---------------------------------------------------------------------------------------
// The parent.

struct BenchOptions {
    std::vector<std::int64_t> Sizes;
    std::vector<bool> ForcedWrites;
    std::int64_t Repeat = 3;
    std::int64_t Lines = 5;
    bool Import = true;
    bool Status = true;
    BenchPrograms Programs;
    bool Keep = false;
};

// One side (the engine or its floor) of one run.
struct SideRun {
    double Seconds = 0;
    double CpuSeconds = 0;
    double SandboxCpuSeconds = 0;
    std::int64_t BytesWritten = 0;
    std::int64_t FileGrowth = 0;
};

// One run of a case: the engine, then its floor right after it.
struct OrderRun {
    SideRun Engine;
    SideRun Floor;

    double Ratio() const { return Engine.Seconds / Floor.Seconds; }
};

struct CaseResult : BenchCase<OrderRun> {
    std::string Work;
    std::int64_t SourceBytes = 0;
};

// A measure of one side of a run.
template <class T>
auto SideMeasure(SideRun OrderRun::*side, T SideRun::*member)
{
    return [side, member](const OrderRun& run) { return (run.*side).*member; };
}

// What a run's checks raise when it did not do its work.
const std::string kNotDone = "The run did not do its work: ";

class OrderSideBench {
public:
    OrderSideBench(const BenchOptions& options, bool forcedWrites)
        : options_(options), forcedWrites_(forcedWrites), folder_("korvantis-bench-orders-")
    {
        if (options_.Keep) {
            folder_.Keep();
            std::cout << "folder        " << folder_.Path().string() << std::endl;
        }
        // The engine writes its work files next to its program: a copy in the folder.
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        program_ = folder_.Path() / self.filename();
        std::filesystem::copy_file(self, program_);

        base_ = folder_.Path() / "base.fdb";
        const std::int64_t largest = *std::max_element(options_.Sizes.begin(), options_.Sizes.end());
        std::vector<std::string> create{"bash", options_.Programs.CreateDatabaseScript.string(), base_.string(),
                                        "--goods", std::to_string(GoodsFor(largest * options_.Lines)), "--force"};
        if (!forcedWrites_) {
            create.push_back("--no-forced-writes");
        }
        std::string created = RunToEnd(create);
        while (!created.empty() && created.back() == '\n') {
            created.pop_back();
        }
        std::cout << "database      " << created << std::endl;
        sandbox_ = std::make_unique<BenchSandbox>(options_.Programs.Sandbox, kMcCode, kAuthToken,
                                                  folder_.Path() / "sandbox.log");
    }

    // Runs the work ("import" or "status") for every size, K times: the sizes in turn within
    // each round, so that a busy moment of the machine falls on all sizes alike rather than on
    // every run of one size.
    std::vector<CaseResult> Run(const std::string& work, const std::vector<std::int64_t>& sizes)
    {
        std::string numbers;
        for (std::int64_t size : sizes) {
            numbers += (numbers.empty() ? "" : ", ") + std::to_string(size);
        }
        std::cout << FormatLine(work == "import" ? "\n== order import: N orders of %lld lines in one answer, N = %s, "
                                                   "forced writes %s ==\n"
                                                 : "\n== status upload: N waiting status changes of %lld lines, N = %s, "
                                                   "forced writes %s ==\n",
                                static_cast<long long>(options_.Lines), numbers.c_str(), forcedWrites_ ? "on" : "off")
                  << std::flush;
        std::vector<SizeCase> cases;
        for (std::int64_t size : sizes) {
            cases.push_back(work == "import" ? PrepareImport(size) : PrepareStatus(size));
        }
        for (std::int64_t round = 1; round <= options_.Repeat; ++round) {
            for (SizeCase& sizeCase : cases) {
                if (work == "import") {
                    RunImportOnce(sizeCase);
                } else {
                    RunStatusOnce(sizeCase);
                }
                PrintRun(sizeCase.Result, round);
            }
        }
        std::vector<CaseResult> results;
        for (SizeCase& sizeCase : cases) {
            if (sizeCase.Database != base_) {
                std::filesystem::remove(sizeCase.Database);
            }
            results.push_back(std::move(sizeCase.Result));
        }
        return results;
    }

private:
    // One size of one work: its results so far, and what each of its runs starts from.
    struct SizeCase {
        CaseResult Result;
        std::string Orders;
        std::filesystem::path Database;
    };

    SizeCase NewCase(const std::string& work, std::int64_t size)
    {
        SizeCase sizeCase;
        sizeCase.Result.Work = work;
        sizeCase.Result.Size = size;
        sizeCase.Result.ForcedWrites = forcedWrites_;
        return sizeCase;
    }

    SizeCase PrepareImport(std::int64_t size)
    {
        SizeCase sizeCase = NewCase("import", size);
        sizeCase.Orders = json{{kStoreId, BenchOrders(size, options_.Lines)}}.dump();
        sizeCase.Database = base_;
        return sizeCase;
    }

    // The orders the changes belong to are taken once, outside the timing, into a database that
    // every run of the size copies.
    SizeCase PrepareStatus(std::int64_t size)
    {
        SizeCase sizeCase = NewCase("status", size);
        sizeCase.Database = folder_.Path() / ("status-" + std::to_string(size) + ".fdb");
        std::filesystem::copy_file(base_, sizeCase.Database, std::filesystem::copy_options::overwrite_existing);
        Seed(json{{kStoreId, BenchOrders(size, options_.Lines)}}.dump());
        Results setup =
            RunPhaseProcess(program_, {"--phase", "status-setup", "--database", sizeCase.Database.string(), "--url",
                                       sandbox_->BaseUrl(), "--orders", std::to_string(size), "--lines",
                                       std::to_string(options_.Lines)});
        Require(Integer(setup, "orders") == size, kNotDone + "the set-up took " + setup.at("orders") + " orders");
        return sizeCase;
    }

    void RunImportOnce(SizeCase& sizeCase)
    {
        const std::int64_t size = sizeCase.Result.Size;
        // Each side must take every order with all its lines, end its task, and mark every order.
        auto check = [&](const Results& side, const std::string& name) {
            Require(Integer(side, "orders") == size && Integer(side, "refused") == 0,
                    kNotDone + name + " took " + side.at("orders") + " orders, " + side.at("refused") +
                        " refused, of " + std::to_string(size));
            Require(Integer(side, "lines") == size * options_.Lines,
                    kNotDone + name + " wrote " + side.at("lines") + " lines");
            Require(Integer(side, "task_ends") == 1 && Integer(side, "requests") == 2,
                    kNotDone + name + " ended " + side.at("task_ends") + " GETORDERS tasks with " +
                        side.at("requests") + " requests answered 200");
            const json state = json::parse(SandboxAdmin(sandbox_->BaseUrl(), "GET", "/sandbox/state"));
            const json& store = state["stores"][kStoreId];
            Require(store["new_orders"].empty() && store["exported_orders"].size() == static_cast<std::size_t>(size),
                    kNotDone + name + " left " + std::to_string(store["new_orders"].size()) + " orders unmarked");
        };
        OrderRun run;
        Results engine;
        run.Engine = RunSide("import", sizeCase.Database, sizeCase.Orders, engine);
        check(engine, "the import");
        Results floor;
        run.Floor = RunSide("import-floor", sizeCase.Database, sizeCase.Orders, floor);
        check(floor, "the floor");
        Require(engine.at("source_bytes") == floor.at("source_bytes") &&
                    engine.at("source_check") == floor.at("source_check"),
                kNotDone + "the floor's I_SOURCE texts differ from the import's (" + floor.at("source_bytes") +
                    " and " + engine.at("source_bytes") + " bytes)");
        sizeCase.Result.SourceBytes = Integer(engine, "source_bytes");
        sizeCase.Result.Runs.push_back(run);
    }

    void RunStatusOnce(SizeCase& sizeCase)
    {
        const std::int64_t size = sizeCase.Result.Size;
        OrderRun run;
        for (const char* phase : {"status", "status-floor"}) {
            Results side;
            SideRun sideRun = RunSide(phase, sizeCase.Database, "", side);
            const std::string name = std::string(phase) == "status" ? "the upload" : "the floor";
            Require(Integer(side, "sent") == size && Integer(side, "failed") == 0 && Integer(side, "requests") == size,
                    kNotDone + name + " sent " + side.at("sent") + " changes, " + side.at("failed") + " failed, " +
                        side.at("requests") + " requests answered 200, of " + std::to_string(size));
            const std::size_t changes =
                json::parse(SandboxAdmin(sandbox_->BaseUrl(), "GET", "/sandbox/state"))["status_changes"].size();
            Require(changes == static_cast<std::size_t>(size),
                    kNotDone + "the sandbox holds " + std::to_string(changes) + " status changes from " + name);
            (std::string(phase) == "status" ? run.Engine : run.Floor) = sideRun;
        }
        sizeCase.Result.Runs.push_back(run);
    }

    void Seed(const std::string& orders)
    {
        SandboxAdmin(sandbox_->BaseUrl(), "POST", "/sandbox/reset");
        if (!orders.empty()) {
            SandboxAdmin(sandbox_->BaseUrl(), "POST", "/sandbox/orders", orders);
        }
    }

    // One phase on a fresh copy of the database, with the sandbox reset and seeded.
    SideRun RunSide(const std::string& phase, const std::filesystem::path& from, const std::string& orders,
                    Results& results)
    {
        const std::filesystem::path database = folder_.Path() / "run.fdb";
        std::filesystem::copy_file(from, database, std::filesystem::copy_options::overwrite_existing);
        // Pages of the copy written back during the run would slow its own writes.
        FlushFileToDisk(database);
        const auto sizeBefore = static_cast<std::int64_t>(std::filesystem::file_size(database));
        Seed(orders);
        const double sandboxCpu = ProcessCpuSeconds(sandbox_->Pid());
        results = RunPhaseProcess(program_, {"--phase", phase, "--database", database.string(), "--url",
                                             sandbox_->BaseUrl()});
        SideRun run;
        run.SandboxCpuSeconds = ProcessCpuSeconds(sandbox_->Pid()) - sandboxCpu;
        run.Seconds = Number(results, "seconds");
        run.CpuSeconds = Number(results, "phase_cpu");
        run.BytesWritten = Integer(results, "page_writes") * Integer(results, "page_size");
        run.FileGrowth = static_cast<std::int64_t>(std::filesystem::file_size(database)) - sizeBefore;
        return run;
    }

    void PrintRun(const CaseResult& result, std::int64_t runNumber)
    {
        const SideRun& engine = result.Runs.back().Engine;
        const SideRun& floor = result.Runs.back().Floor;
        const double size = static_cast<double>(result.Size);
        const char* unit = result.Work == "import" ? "order" : "change";
        std::cout << FormatLine("run %lld  N %-5lld %s %.3f s (%.2f ms/%s, processor %.3f s, sandbox %.3f s, written "
                                "%.0f KB) | floor %.3f s (%.2f ms/%s, processor %.3f s, sandbox %.3f s, written %.0f "
                                "KB) | ratio %.2f\n",
                                static_cast<long long>(runNumber), static_cast<long long>(result.Size),
                                result.Work.c_str(), engine.Seconds,
                                engine.Seconds * 1000 / size, unit, engine.CpuSeconds, engine.SandboxCpuSeconds,
                                static_cast<double>(engine.BytesWritten) / 1024, floor.Seconds,
                                floor.Seconds * 1000 / size, unit, floor.CpuSeconds, floor.SandboxCpuSeconds,
                                static_cast<double>(floor.BytesWritten) / 1024, engine.Seconds / floor.Seconds)
                  << std::flush;
    }

    const BenchOptions& options_;
    const bool forcedWrites_;
    TemporaryFolder folder_;
    std::filesystem::path program_;
    std::filesystem::path base_;
    std::unique_ptr<BenchSandbox> sandbox_;
};

// The cost of one more order between two sizes: the difference between the sizes over the
// difference of their numbers. Times come from each size's shortest run, the one least
// disturbed by other programs on the machine; bytes from the medians.
struct Marginal {
    double Seconds = 0;
    double CpuSeconds = 0;
    double Bytes = 0;
};

Marginal MarginalCost(const CaseResult& smaller, const CaseResult& larger, SideRun OrderRun::*side)
{
    const double orders = static_cast<double>(larger.Size - smaller.Size);
    auto shortest = [&](auto member) {
        return (larger.ShortestOf(SideMeasure(side, member)) - smaller.ShortestOf(SideMeasure(side, member))) / orders;
    };
    const auto bytes = SideMeasure(side, &SideRun::BytesWritten);
    return {shortest(&SideRun::Seconds), shortest(&SideRun::CpuSeconds),
            (larger.MedianOf(bytes) - smaller.MedianOf(bytes)) / orders};
}

// "flat" when one more order costs at the last step no more processor time and bytes written
// than at the first, within the tolerance; else what grew. Wall time is left out: besides the
// work it holds the waits for the disk and the processor, which other programs share.
std::string FlatVerdict(const Marginal& first, const Marginal& last)
{
    std::vector<std::string> grown;
    if (last.CpuSeconds > first.CpuSeconds * kFlatTolerance) {
        grown.push_back("processor time");
    }
    if (last.Bytes > first.Bytes * kFlatTolerance) {
        grown.push_back("bytes written");
    }
    std::string verdict = grown.empty() ? "flat" : "NOT flat: grows in";
    for (const std::string& what : grown) {
        verdict += " " + what + (&what == &grown.back() ? "" : ",");
    }
    return verdict;
}

void PrintSummary(const std::vector<CaseResult>& results, const BenchOptions& options)
{
    for (bool forcedWrites : options.ForcedWrites) {
        for (const std::string work : {"import", "status"}) {
            std::vector<const CaseResult*> cases;
            for (const CaseResult& result : results) {
                if (result.Work == work && result.ForcedWrites == forcedWrites) {
                    cases.push_back(&result);
                }
            }
            if (cases.empty()) {
                continue;
            }
            std::sort(cases.begin(), cases.end(), [](auto* a, auto* b) { return a->Size < b->Size; });
            const char* unit = work == "import" ? "order" : "change";
            std::cout << FormatLine("\n%s, forced writes %s (medians of %lld runs; each = one %s, the whole run over "
                                    "N; cpu ms = processor time per %s; ratio = engine/floor, the median of the runs' "
                                    "own; written = page writes x page size, KB = 1024 bytes; growth = of the "
                                    "database file)\n",
                                    work == "import" ? "Order import" : "Status upload", forcedWrites ? "on" : "off",
                                    static_cast<long long>(options.Repeat), unit, unit)
                      << FormatLine("%7s | %8s %8s %8s %8s | %8s %8s | %6s | %8s %8s %8s%s\n", "", "engine", "", "",
                                    "", "floor", "", "ratio", "written", "", "growth",
                                    work == "import" ? " | I_SOURCE" : "")
                      << FormatLine("%7s | %8s %8s %8s %8s | %8s %8s | %6s | %8s %8s %8s%s\n", "N", "s", "cpu s",
                                    "ms/each", "cpu ms", "s", "ms/each", "", "KB/each", "floor", "KB/each",
                                    work == "import" ? " | bytes (per order)" : "");
            for (const CaseResult* result : cases) {
                const double size = static_cast<double>(result->Size);
                const auto engine = [&](auto member) {
                    return result->MedianOf(SideMeasure(&OrderRun::Engine, member));
                };
                const auto floor = [&](auto member) {
                    return result->MedianOf(SideMeasure(&OrderRun::Floor, member));
                };
                const double seconds = engine(&SideRun::Seconds);
                const double floorSeconds = floor(&SideRun::Seconds);
                std::cout << FormatLine(
                    "%7lld | %8.3f %8.3f %8.3f %8.3f | %8.3f %8.3f | %6.2f | %8.1f %8.1f %8.1f",
                    static_cast<long long>(result->Size),
                    seconds, engine(&SideRun::CpuSeconds), seconds * 1000 / size,
                    engine(&SideRun::CpuSeconds) * 1000 / size, floorSeconds,
                    floorSeconds * 1000 / size, result->MedianOf(&OrderRun::Ratio),
                    engine(&SideRun::BytesWritten) / 1024 / size,
                    floor(&SideRun::BytesWritten) / 1024 / size,
                    engine(&SideRun::FileGrowth) / 1024 / size);
                if (work == "import") {
                    std::cout << FormatLine(" | %lld (%.0f)", static_cast<long long>(result->SourceBytes),
                                            static_cast<double>(result->SourceBytes) / size);
                }
                std::cout << '\n';
            }
            if (cases.size() < 2) {
                continue;
            }
            std::cout << FormatLine("marginal cost per %s (the difference between two sizes over the difference of N; "
                                    "times of each size's shortest run, bytes of the medians):\n",
                                    unit);
            std::vector<Marginal> engine;
            std::vector<Marginal> floor;
            for (std::size_t index = 1; index < cases.size(); ++index) {
                const CaseResult& smaller = *cases[index - 1];
                const CaseResult& larger = *cases[index];
                engine.push_back(MarginalCost(smaller, larger, &OrderRun::Engine));
                floor.push_back(MarginalCost(smaller, larger, &OrderRun::Floor));
                std::cout << FormatLine("  %lld -> %lld: %.3f ms, processor %.3f ms, written %.1f KB | floor %.3f ms, "
                                        "processor %.3f ms, written %.1f KB\n",
                                        static_cast<long long>(smaller.Size), static_cast<long long>(larger.Size),
                                        engine.back().Seconds * 1000, engine.back().CpuSeconds * 1000,
                                        engine.back().Bytes / 1024, floor.back().Seconds * 1000,
                                        floor.back().CpuSeconds * 1000, floor.back().Bytes / 1024);
            }
            if (engine.size() < 2) {
                std::cout << "flatness: three sizes or more are needed to compare two steps\n";
                continue;
            }
            const std::string verdict = FlatVerdict(engine.front(), engine.back());
            const std::string floorVerdict = FlatVerdict(floor.front(), floor.back());
            std::cout << FormatLine("cost per %s from %lld to %lld in processor time and bytes written: %s; the "
                                    "floor's: %s (the marginal cost of the last step against the first, tolerance "
                                    "%.2fx); wall time of the last step %.2fx the first's, the floor's %.2fx\n",
                                    unit, static_cast<long long>(cases.front()->Size),
                                    static_cast<long long>(cases.back()->Size), verdict.c_str(), floorVerdict.c_str(),
                                    kFlatTolerance, engine.back().Seconds / engine.front().Seconds,
                                    floor.back().Seconds / floor.front().Seconds);
        }
    }
}

// False when only the usage is to be printed.
bool ParseCommandLine(const std::vector<std::string>& arguments, BenchOptions& bench, PhaseOptions& phase)
{
    OptionParser parser;
    bench.Programs.AddOptions(parser, false);
    parser.Value("--forced-writes", [&](const std::string& value) { bench.ForcedWrites = ParseForcedWrites(value); })
        .Value("--only",
               [&](const std::string& work) {
                   if (work != "import" && work != "status") {
                       throw UsageError("--only: expected import or status, got \"" + work + "\"");
                   }
                   bench.Import = work == "import";
                   bench.Status = work == "status";
               })
        .Count("--repeat", bench.Repeat, 1, 1000)
        .Value("--lines",
               [&](const std::string& value) {
                   bench.Lines = ParseCount(value, "--lines", 1, 100);
                   phase.Lines = bench.Lines;
               })
        .Flag("--keep", bench.Keep)
        .Text("--phase", phase.Phase)
        .Text("--database", phase.Database)
        .Text("--url", phase.BaseUrl)
        .Count("--orders", phase.Orders, 1, 1000000)
        .Arguments([&](const std::string& argument) {
            bench.Sizes.push_back(ParseCount(argument, "number of orders", 1, 1000000));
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
        RunPhase(phase);
        return EXIT_SUCCESS;
    }
    if (bench.Sizes.empty()) {
        bench.Sizes = {10, 100, 1000};
    }
    std::sort(bench.Sizes.begin(), bench.Sizes.end());
    bench.Sizes.erase(std::unique(bench.Sizes.begin(), bench.Sizes.end()), bench.Sizes.end());
    if (bench.ForcedWrites.empty()) {
        bench.ForcedWrites = {false, true};
    }
    bench.Programs.FindAndRequire(false);
    std::vector<CaseResult> results;
    for (bool forcedWrites : bench.ForcedWrites) {
        std::cout << "\n=== forced writes " << (forcedWrites ? "on" : "off") << " ===" << std::endl;
        OrderSideBench side(bench, forcedWrites);
        for (const char* work : {"import", "status"}) {
            if (std::string(work) == "import" ? bench.Import : bench.Status) {
                for (CaseResult& result : side.Run(work, bench.Sizes)) {
                    results.push_back(std::move(result));
                }
            }
        }
    }
    PrintSummary(results, bench);
    return EXIT_SUCCESS;
}

}  // namespace

}  // namespace korvantis::bench

int main(int argc, char** argv)
{
    // Once at the start of the program, as a host of the engine does, so that no timed phase
    // (the engine's or its floor's) pays for it.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return korvantis::bench::BenchmarkMain("korvantis-bench-orders", korvantis::bench::kUsage, argc, argv, korvantis::bench::Run);
}
