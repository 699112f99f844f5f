// korvantis-cycle-tool: exchange cycles in a process of their own, for the tests of the run
// guard between programs.
//
//   korvantis-cycle-tool cycle --database NAME --user USER --password PASSWORD [--charset SET]
//     runs one exchange cycle: "log <text>" for each log text, then "done"; "error <message>"
//     and exit status 1 when the cycle raises.
//   korvantis-cycle-tool hold --database NAME --user USER --password PASSWORD [--charset SET]
//     writes the run guard row as a cycle does and keeps it uncommitted: "holding", then waits
//     until its standard input ends (or it is killed), commits and says "released"; "error
//     <message>" and exit status 1 when the write fails.
//
// Records are lines on standard output (see CycleToolOutput.h). Work files of the cycle lie
// next to the executable, as for the service.

#include "common/QueryFactory.h"
#include "engine/UnKORVANTIS.h"
#include "tests/multiprocess/tool/CycleToolOutput.h"

#include <exception>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

namespace {

using korvantis::testing::EscapeLine;

// The statement with which a cycle takes the run guard.
constexpr const char* kGuardSql =
    "update or insert into I_ORDER_TASKS (id, TASK_TYPE, STATUS) values (-1, 'KORVANTIS_MAIN',0)";

struct Options {
    std::string Mode;
    std::string Database;
    std::string User;
    std::string Password;
    std::string CharacterSet = "WIN1251";
};

Options ParseOptions(int argc, char** argv)
{
    if (argc < 2) {
        throw std::invalid_argument("a mode (cycle or hold) was expected");
    }
    Options options;
    options.Mode = argv[1];
    if (options.Mode != "cycle" && options.Mode != "hold") {
        throw std::invalid_argument("mode \"" + options.Mode + "\": cycle or hold was expected");
    }
    std::map<std::string, std::string*> values = {{"--database", &options.Database},
                                                  {"--user", &options.User},
                                                  {"--password", &options.Password},
                                                  {"--charset", &options.CharacterSet}};
    for (int i = 2; i < argc; i += 2) {
        auto value = values.find(argv[i]);
        if (value == values.end() || i + 1 >= argc) {
            throw std::invalid_argument(std::string("option \"") + argv[i] +
                                        "\": --database, --user, --password or --charset with a value was expected");
        }
        *value->second = argv[i + 1];
    }
    if (options.Database.empty() || options.User.empty()) {
        throw std::invalid_argument("--database and --user are required");
    }
    return options;
}

void Print(const std::string& kind, const std::string& text)
{
    std::cout << kind << ' ' << EscapeLine(text) << '\n' << std::flush;
}

int RunCycle()
{
    korvantis::RunExchangeCycle([](const std::string& text) { Print("log", text); });
    std::cout << "done\n" << std::flush;
    return 0;
}

int HoldGuard(korvantis::TIBDatabase& database)
{
    auto query = korvantis::CreateQuery(database);
    query->SetSQL(kGuardSql);
    query->ExecSQL();
    std::cout << "holding\n" << std::flush;
    while (std::cin.get() != std::char_traits<char>::eof()) {
    }
    query->Transaction()->Commit();
    std::cout << "released\n" << std::flush;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "korvantis-cycle-tool: " << error.what() << std::endl;
        return 2;
    }
    try {
        korvantis::TIBDatabase database;
        database.DatabaseName = options.Database;
        database.SetParamsText("user_name=" + options.User + "\r\npassword=" + options.Password +
                               "\r\nsql_role_name=\r\nlc_ctype=" + options.CharacterSet);
        korvantis::ExchangeDb = &database;
        int status = options.Mode == "cycle" ? RunCycle() : HoldGuard(database);
        korvantis::ExchangeDb = nullptr;
        return status;
    } catch (const std::exception& error) {
        korvantis::ExchangeDb = nullptr;
        Print("error", error.what());
        return 1;
    }
}
