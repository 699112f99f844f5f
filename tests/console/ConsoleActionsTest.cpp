// The console's buttons against the reference database and the sandbox marketplace: the
// engine steps, the network and point posts, and the two records made from operator input.

#include "common/QueryFactory.h"
#include "console/UnMain.h"
#include "engine/MarketplaceRequest.h"
#include "platform/ProgramFolder.h"
#include "tests/console/ConsoleTesting.h"
#include "tests/support/Sandbox.h"

#include <QMessageBox>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace korvantis {
namespace {

using nlohmann::json;
using testing::ConsoleTest;
using testing::ModalScript;
using testing::ReadFile;
using testing::SandboxProcess;
using testing::TestDatabase;
using testing::Win1251;
using testing::WorkFiles;

// The identifiers that the database copies carry where a test does not set its own. They show up
// in the sandbox as the key of a store and the network_id of a point.
const std::string kNetworkId = "3f6b2c1e-8d4a-4e7b-9c2f-5a1d0e7b6c43";
const std::string kStoreId = "9b2e4f71-3c5a-4d8e-a6b0-1e7f2c9d4a58";

// The window against the sandbox. The starting database (the test's own) and the database
// of the settings file are two different copies, both configured for the sandbox.
class ConsoleActions : public ConsoleTest {
protected:
    // One sandbox process serves the whole suite; the constructor resets its state, so each test
    // counts requests from zero.
    static void SetUpTestSuite() { sandboxProcess_ = std::make_unique<SandboxProcess>(); }
    static void TearDownTestSuite() { sandboxProcess_.reset(); }

    ConsoleActions()
    {
        sandbox_.Reset();
        for (const TestDatabase* database : {&database_, &settingsDatabase_}) {
            database->SetParam("KORVANTIS_URL", sandbox_.BaseUrl().c_str());
            database->SetParam("KORVANTIS_MC", sandbox_.Settings().McCode.c_str());
            database->SetParam("KORVANTIS_AUTH_TOKEN", sandbox_.Settings().AuthToken.c_str());
        }
        // The two copies now differ in their store, so the sandbox's records reveal which database
        // an action read.
        settingsDatabase_.SetParam("KORVANTIS_STORE_UUID", "store-of-the-settings-file");
        testing::WriteSettingsFile(settingsDatabase_.Path());
    }

    static int Count(const TestDatabase& database, const std::string& sql)
    {
        return std::stoi(database.Scalar(sql));
    }

    int RequestCount() const { return sandbox_.State()["request_count"]; }

    QString ExistingFileMessage(const std::string& fileName) const
    {
        return QStringLiteral("Файл ") + QString::fromStdString((ExecutableFolder() / fileName).string()) +
               QStringLiteral(" уже существует");
    }

    // The lines a settings read logs.
    QStringList SettingsReadLines() const
    {
        // Four lines in this order; the tests below find them by position, after the line logged
        // first when the window opens.
        return {QStringLiteral("Чтение параметров..."), QStringLiteral("Чтение параметров - ОК"),
                QString::fromStdString("  URL: " + sandbox_.BaseUrl()), "  PARTPRICES_INTERVAL: 60"};
    }

    static inline std::unique_ptr<SandboxProcess> sandboxProcess_;
    // Bound anew for each test object. The suite's setup runs before the first of them is made, so
    // the pointer is not null here.
    SandboxProcess& sandbox_ = *sandboxProcess_;
    TestDatabase settingsDatabase_;
};

TEST_F(ConsoleActions, PricesBeforeAnySettingsReadReadsThemOnTheStartingConnectionFirst)
{
    TForm1& form = Form();
    const int settingsTasks = Count(settingsDatabase_, "select count(*) from I_ORDER_TASKS");
    const int settingsRequests = Count(settingsDatabase_, "select count(*) from KV$PROT");

    // The marketplace settings are read first, from the starting connection's PARAMS; then the
    // full upload alone, without a deletion.
    Click(form.Button7);
    EXPECT_EQ(ShownErrorBox(), nullptr);
    EXPECT_EQ(LogTexts().mid(1, 4), SettingsReadLines());
    EXPECT_EQ(Count(database_, "select count(*) from I_ORDER_TASKS where TASK_TYPE = 'POSTALLPRICES' and ENDFLAG = 1"),
              1);
    EXPECT_EQ(Count(database_, "select count(*) from KV$PROT where CMD = '/exch/v4/prices' and ENDFLAG <> 1"), 0);
    json stores = sandbox_.State()["stores"];
    EXPECT_EQ(stores[kStoreId]["prices"].size(), 20u) << stores.dump();
    EXPECT_EQ(stores[kStoreId].value("price_deletions", 0), 0) << stores.dump();

    // The starting connection is the settings file's, on the operator's database.
    EXPECT_EQ(form.IBDatabase1.DatabaseName, database_.Path().string());
    EXPECT_EQ(form.IBDatabase1.Params,
              (std::vector<std::string>{"user_name=SYSDBA", "password=", "sql_role_name=", "lc_ctype=WIN1251"}));
    EXPECT_EQ(Count(settingsDatabase_, "select count(*) from I_ORDER_TASKS"), settingsTasks);
    EXPECT_EQ(Count(settingsDatabase_, "select count(*) from KV$PROT"), settingsRequests);
}

TEST_F(ConsoleActions, MainRunsTheCycleOnTheStartingConnectionAndPricesThenUsesTheSettingsItRead)
{
    TForm1& form = Form();
    const int settingsTasks = Count(settingsDatabase_, "select count(*) from I_ORDER_TASKS");

    Click(form.Button9);
    EXPECT_EQ(ShownErrorBox(), nullptr);
    QStringList texts = LogTexts();
    // Position 0 holds the GetBias line, so the settings read takes positions 1 to 4.
    EXPECT_EQ(texts.mid(1, 4), SettingsReadLines());
    json stores = sandbox_.State()["stores"];
    EXPECT_EQ(stores[kStoreId]["price_deletions"], 1);
    EXPECT_EQ(stores[kStoreId]["prices"].size(), 20u);
    // Kept as a baseline, so the check after the second click depends on the increase and not on
    // how many parts a cycle sends.
    const int partsAfterCycle = stores[kStoreId]["price_parts"];

    // The full upload alone: no settings read, no deletion first.
    const int linesAfterCycle = LogLines().size();
    Click(form.Button7);
    EXPECT_EQ(ShownErrorBox(), nullptr);
    stores = sandbox_.State()["stores"];
    // One more part with the deletion count still at 1 shows that the button uploads without
    // deleting first. That the upload arrives at all shows it uses the settings read by the cycle.
    EXPECT_EQ(stores[kStoreId]["price_parts"], partsAfterCycle + 1);
    EXPECT_EQ(stores[kStoreId]["price_deletions"], 1);
    EXPECT_FALSE(LogTexts().mid(linesAfterCycle).contains(QStringLiteral("Чтение параметров...")));

    EXPECT_FALSE(stores.contains("store-of-the-settings-file"));
    EXPECT_EQ(form.IBDatabase1.DatabaseName, database_.Path().string());
    EXPECT_EQ(Count(settingsDatabase_, "select count(*) from I_ORDER_TASKS"), settingsTasks);
}

TEST_F(ConsoleActions, MainGivesUpAtOnceWhileAnotherCycleHoldsTheGuard)
{
    TForm1& form = Form();
    // Puts the guard row in place first, so the statement on the second connection changes an
    // existing row. That change stays uncommitted until the end of the test, and this is what
    // makes the guard look taken.
    database_.Execute("update or insert into I_ORDER_TASKS (id, TASK_TYPE, STATUS) values (-1, 'KORVANTIS_MAIN', 0)");
    auto other = database_.Connection();
    auto holder = CreateQuery(*other);
    holder->SetSQL("update or insert into I_ORDER_TASKS (id, TASK_TYPE, STATUS) values (-1, 'KORVANTIS_MAIN', 0)");
    holder->ExecSQL();

    Click(form.Button9);
    EXPECT_EQ(ShownErrorBox(), nullptr);
    QStringList texts = LogTexts();
    // Ends the test when there are too few lines, because texts[1] below would be out of range.
    ASSERT_GE(texts.size(), 2);
    EXPECT_TRUE(texts[1].startsWith(QStringLiteral("Не завершен предыдущий процесс ("))) << texts[1].toStdString();
    EXPECT_FALSE(texts.contains(QStringLiteral("Чтение параметров...")));
    EXPECT_EQ(RequestCount(), 0);
    // Held until after the checks; committing earlier would release the guard while it is still
    // needed.
    holder->Transaction()->Commit();
}

TEST_F(ConsoleActions, PostNetworkSendsTheRecordOfTheSettingsFileDatabaseOnlyOnce)
{
    // An identifier found just in this copy, so its appearance in the file and the request proves
    // where the record came from.
    settingsDatabase_.SetParam("KORVANTIS_NETWORK_UUID", "network-of-the-settings-file");
    TForm1& form = Form();
    Click(form.Button4);
    ASSERT_EQ(ShownErrorBox(), nullptr) << TakeError().toStdString();

    const std::string record = "{\"list\":[{\"id\": \"network-of-the-settings-file\",\"name\": \"Аптеки «Здоровье»\"}]}";
    EXPECT_EQ(ReadFile(WorkFilePath("_network_network-of-the-settings-file.json")), record);
    EXPECT_EQ(sandbox_.LastRequest()["body"], record);
    EXPECT_EQ(sandbox_.LastRequest()["path"], "/exch/v4/stores/networks");
    EXPECT_EQ(sandbox_.State()["networks"]["network-of-the-settings-file"],
              json({{"id", "network-of-the-settings-file"}, {"name", "Аптеки «Здоровье»"}}));

    // Ten lines: GetBias, the four of the settings read, the action's name, the database path, and
    // the answer between two "--" lines. The answer is therefore at position 8, where it is parsed
    // below.
    QStringList expected = QStringList{"GetBias=" + QString::number(UtcOffsetHours())} + SettingsReadLines() +
                           QStringList{"post network", QString::fromStdString(settingsDatabase_.Path().string()), "--",
                                       QString::fromStdString(ReadFile(WorkFilePath("_answer"))), "--"};
    EXPECT_EQ(LogTexts(), expected);
    EXPECT_EQ(json::parse(LogTexts()[8].toStdString()), json({{"result", "ok"}, {"count", 1}}));
    EXPECT_EQ(form.IBDatabase1.DatabaseName, settingsDatabase_.Path().string());
    // Four lines in place of the starting connection's two: the action has switched the window's
    // connection to the settings file's parameters.
    EXPECT_EQ(form.IBDatabase1.Params,
              (std::vector<std::string>{"user_name=SYSDBA", "password=", "sql_role_name=", "lc_ctype=WIN1251"}));
    EXPECT_EQ(Count(settingsDatabase_, "select count(*) from KV$PROT where CMD = '/exch/v4/stores/networks' "
                                       "and ENDFLAG = 1 and TASK_ID = 0"),
              1);

    // The file stays: the second post is refused and sends nothing.
    const int requests = RequestCount();
    Click(form.Button4);
    EXPECT_EQ(TakeError(), ExistingFileMessage("_network_network-of-the-settings-file.json"));
    EXPECT_EQ(RequestCount(), requests);
    // The refused post still reads the settings and logs its name and database, but no "--" lines
    // follow, since there is no answer to show.
    const QStringList secondPost =
        SettingsReadLines() + QStringList{"post network", QString::fromStdString(settingsDatabase_.Path().string())};
    EXPECT_EQ(LogTexts().mid(expected.size()), secondPost);
}

TEST_F(ConsoleActions, PostPointSendsAllTwelveValuesWithTheLatitudeAsANumber)
{
    // Entered with a decimal comma; the body must carry 56.85 with a point and without quotes, or
    // it would not be a JSON number.
    settingsDatabase_.SetParam("KORVANTIS_LATITUDE", "56,85");
    TForm1& form = Form();
    Click(form.Button5);
    ASSERT_EQ(ShownErrorBox(), nullptr) << TakeError().toStdString();

    const std::string body = sandbox_.LastRequest()["body"];
    EXPECT_EQ(sandbox_.LastRequest()["path"], "/exch/v4/stores");
    EXPECT_EQ(ReadFile(WorkFilePath("_point_store-of-the-settings-file.json")), body);
    EXPECT_TRUE(body.ends_with(",\r\n\"is_deleted\":false\r\n}]}")) << body;
    EXPECT_NE(body.find("\r\n\"latitude\":56.85,\r\n"), std::string::npos) << body;
    json point = sandbox_.State()["points"]["store-of-the-settings-file"];
    EXPECT_EQ(point["latitude"], 56.85);
    EXPECT_EQ(point["network_id"], kNetworkId);
    EXPECT_EQ(point["city"], "Екатеринбург");
    // The twelve values and is_deleted.
    EXPECT_EQ(point.size(), 13u);

    QStringList texts = LogTexts();
    // Guards the positions used below. Position 8 holds the answer, which this test does not
    // compare.
    ASSERT_EQ(texts.size(), 10);
    EXPECT_EQ(texts[5], "post point");
    EXPECT_EQ(texts[6].toStdString(), settingsDatabase_.Path().string());
    EXPECT_EQ(texts[7], "--");
    EXPECT_EQ(texts[9], "--");
}

TEST_F(ConsoleActions, PostPointWithABlankPhoneIsRefusedAndSendsNothing)
{
    // Two spaces rather than an empty text: a blank value must count as missing.
    settingsDatabase_.SetParam("KORVANTIS_PHONE", "  ");
    TForm1& form = Form();
    Click(form.Button5);
    EXPECT_EQ(TakeError(), "No KORVANTIS_PHONE");
    EXPECT_EQ(RequestCount(), 0);
    // With the settings file alone in the folder, the refusal must have come before the point's
    // file was written. A file left behind would block the next attempt.
    EXPECT_EQ(WorkFiles(), std::vector<std::string>{"KORVANTISVC.ini"});
    EXPECT_EQ(LogTexts().back(), QString::fromStdString(settingsDatabase_.Path().string()));
}

TEST_F(ConsoleActions, PostWithASettingsFileDatabaseThatCannotBeOpenedShowsTheError)
{
    // Replaces the settings file that the constructor wrote, while the window itself still starts
    // on a database that exists.
    testing::WriteSettingsFile("/nonexistent/pharmacy.fdb");
    TForm1& form = Form();
    Click(form.Button4);
    EXPECT_TRUE(TakeError().contains("/nonexistent/pharmacy.fdb"));
    EXPECT_EQ(RequestCount(), 0);
    // The window goes on, on the connection as the failed action left it.
    EXPECT_EQ(form.IBDatabase1.DatabaseName, "/nonexistent/pharmacy.fdb");
    Click(form.Button1);
    EXPECT_EQ(LogLines().size(), 3);
}

// The form in which the script records an input dialog: kind, title, prompt and the text offered,
// split by bars. It ends after the last bar, so a test appends the text it expects to be offered.
const QString kDialog = QStringLiteral("input: Создание JSON для новой сети аптек | "
                                       "Введите название сети (будет именем файла) | ");

// The one network file in the folder and its identifier.
std::pair<std::string, std::string> NetworkFile()
{
    std::vector<std::string> files = WorkFiles();
    std::erase_if(files, [](const std::string& name) { return !name.starts_with("_network_"); });
    if (files.size() != 1) {
        // Raised instead of asserted because gtest's fatal assertions work only in functions that
        // return void.
        throw std::runtime_error("Expected one network file, found " + std::to_string(files.size()));
    }
    const std::string& name = files.front();
    // Cuts off the 9 characters of "_network_" and the 5 of ".json": the 16 characters of
    // "_network_AB.json" leave 2, "AB".
    return {name, name.substr(9, name.size() - 9 - 5)};
}

TEST_F(ConsoleActions, CreateNetworkRefusesAQuoteAndAsksAgainWithTheTextEntered)
{
    // This database cannot be opened, so the test also shows that the action works without a
    // connection.
    TForm1& form = Form("/nonexistent/pharmacy.fdb");
    ModalScript script;
    // The steps are lined up before the click, since the click does not return while a dialog is
    // open.
    script.Type(QStringLiteral("Сеть \"Ромашка\"")).AcknowledgeMessage().Type(QStringLiteral("Сеть №1 «Ромашка» "));
    script.Run([&] { Click(form.Button2); });
    EXPECT_TRUE(script.Finished());
    EXPECT_EQ(script.Seen, (std::vector<std::string>{
                               kDialog.toStdString(), "message: Кавычки в названии недопустимы",
                               (kDialog + QStringLiteral("Сеть \"Ромашка\"")).toStdString()}));

    auto [file, identifier] = NetworkFile();
    // Groups of 8, 4, 4, 4 and 12 hexadecimal digits, in capitals.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$"))
                    .match(QString::fromStdString(identifier))
                    .hasMatch())
        << identifier;
    // Taken as typed: not trimmed, not escaped; the file in UTF-8.
    EXPECT_EQ(ReadFile(WorkFilePath(file)),
              "{\"list\":[{\"id\": \"" + identifier + "\",\"name\": \"Сеть №1 «Ромашка» \"}]}");
    // Just the line from opening the window: creating a network logs nothing.
    EXPECT_EQ(LogLines().size(), 1);
    EXPECT_EQ(ShownErrorBox(), nullptr);
    EXPECT_FALSE(form.IBDatabase1.Connected());
    EXPECT_EQ(RequestCount(), 0);
}

TEST_F(ConsoleActions, CreateNetworkAsksAgainForAnEmptyNameAndOffersTheLastNameNextTime)
{
    TForm1& form = Form();
    ModalScript first;
    // Unlike the quote, an empty name brings no message: the list of dialogs seen holds two inputs
    // and nothing between them.
    first.Type("").Type("Apteka-1");
    first.Run([&] { Click(form.Button2); });
    EXPECT_TRUE(first.Finished());
    EXPECT_EQ(first.Seen, (std::vector<std::string>{kDialog.toStdString(), kDialog.toStdString()}));
    auto [firstFile, firstIdentifier] = NetworkFile();

    // Cancel ends the action: the last name entered was offered, nothing more is written.
    ModalScript second;
    second.Cancel();
    second.Run([&] { Click(form.Button2); });
    EXPECT_TRUE(second.Finished());
    EXPECT_EQ(second.Seen, std::vector<std::string>{(kDialog + "Apteka-1").toStdString()});
    EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"KORVANTISVC.ini", firstFile}));
    EXPECT_EQ(ShownErrorBox(), nullptr);

    // Each creation makes a new identifier and so a new file.
    ModalScript third;
    third.Type("Apteka-1");
    third.Run([&] { Click(form.Button2); });
    // The settings file and two network files. NetworkFile would raise here, as it expects exactly
    // one.
    EXPECT_EQ(WorkFiles().size(), 3u);
    EXPECT_EQ(LogLines().size(), 1);
}

TEST_F(ConsoleActions, ANetworkMadeByCreateNetworkIsNotPostedUntilItsFileIsRemoved)
{
    TForm1& form = Form();
    ModalScript script;
    script.Type("Apteka");
    script.Run([&] { Click(form.Button2); });
    auto [file, identifier] = NetworkFile();
    // Gives the database the identifier just created, so that posting leads to the same file name.
    settingsDatabase_.SetParam("KORVANTIS_NETWORK_UUID", identifier.c_str());

    Click(form.Button4);
    EXPECT_EQ(TakeError(), ExistingFileMessage(file));
    EXPECT_EQ(RequestCount(), 0);

    std::filesystem::remove(WorkFilePath(file));
    Click(form.Button4);
    EXPECT_EQ(ShownErrorBox(), nullptr);
    // The name comes from the database, not from the "Apteka" typed into the dialog: the post
    // wrote its own record instead of reusing the created one.
    EXPECT_EQ(sandbox_.State()["networks"][identifier]["name"], "Аптеки «Здоровье»");
}

TEST_F(ConsoleActions, CreatePointTakesTheMemoAsTypedWithKeysInAnyCase)
{
    TForm1& form = Form("/nonexistent/pharmacy.fdb");
    // The first line is a hint without "=" and must not be taken for the id. The keys differ in
    // case from those written to the file, and phone is left out to show that it becomes an empty
    // text.
    form.mmPoint.setPlainText(QStringLiteral("    *id: <string> # ид аптеки\nID=p-1\nNETWORK_ID=n-1\nRegion=Тверская\n"
                                             "City= Тверь \naddress=ул. \"Новая\"\nbrand=Б\nLatitude=56.85\n"
                                             "LONGITUDE=35.9\nemail=e@x\nschedule=24/7\nOGRN=1\nis_deleted=true"));
    Click(form.Button3);
    EXPECT_EQ(ShownErrorBox(), nullptr);
    // Values keep their spaces, as in the city. Latitude, longitude and is_deleted are written
    // without quotes, the others with them.
    EXPECT_EQ(ReadFile(WorkFilePath("_point_n-1_p-1.json")),
              "{\"list\":[{\r\n\"id\":\"p-1\",\r\n\"network_id\":\"n-1\",\r\n\"region\":\"Тверская\",\r\n"
              "\"city\":\" Тверь \",\r\n\"address\":\"ул. \"Новая\"\",\r\n\"brand\":\"Б\",\r\n"
              "\"latitude\":56.85,\r\n\"longitude\":35.9,\r\n\"phone\":\"\",\r\n\"email\":\"e@x\",\r\n"
              "\"schedule\":\"24/7\",\r\n\"ogrn\":\"1\",\r\n\"is_deleted\":true\r\n}]}");
    EXPECT_EQ(LogLines().size(), 1);
    EXPECT_FALSE(form.IBDatabase1.Connected());

    // The memo is unchanged, so the same file name results and the existing file is not
    // overwritten.
    Click(form.Button3);
    EXPECT_EQ(TakeError(), ExistingFileMessage("_point_n-1_p-1.json"));

    // An identifier that would lead out of the folder is refused with the reason.
    form.mmPoint.setPlainText("id=p-2\nnetwork_id=..");
    Click(form.Button3);
    EXPECT_EQ(TakeError(),
              "network_id '..' cannot be part of a file name: expected no '/' or '\\', and not '.' or '..'");
    // Neither refusal left a file: the folder holds the settings and the first point alone.
    EXPECT_EQ(WorkFiles(), (std::vector<std::string>{"KORVANTISVC.ini", "_point_n-1_p-1.json"}));
    EXPECT_EQ(RequestCount(), 0);
}

}  // namespace
}  // namespace korvantis
