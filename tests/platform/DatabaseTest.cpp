// The database layer against a real embedded database: connecting, transactions, named
// parameters, conversions and errors.

#include "common/QueryFactory.h"
#include "platform/CodePage.h"
#include "platform/Database.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>

namespace korvantis {
namespace {

using testing::TestDatabase;
using testing::Win1251;

class DatabaseLayer : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        database_ = new TestDatabase();
        database_->Execute(
            "create table T_VALUES (ID integer not null primary key, S varchar(10), C char(5), "
            "N numeric(15,2), Q numeric(15,3), D double precision, TS timestamp, DT date, BI bigint, "
            "SI smallint, B blob sub_type text, F float, U varchar(10) character set UTF8)");
    }
    static void TearDownTestSuite()
    {
        delete database_;
        database_ = nullptr;
    }
    void SetUp() override
    {
        database_->Execute("delete from T_VALUES");
        connection_ = database_->Connection();
    }

    std::string Count(const std::string& where = "1=1")
    {
        // The default condition keeps the statement valid when no filter is given. The number
        // comes back as text, so it is compared with "0" or "2".
        return database_->Scalar("select count(*) from T_VALUES where " + where);
    }

    static TestDatabase* database_;
    std::unique_ptr<TIBDatabase> connection_;
};

TestDatabase* DatabaseLayer::database_ = nullptr;

TEST_F(DatabaseLayer, FirstStatementConnectsAClosedDatabase)
{
    ASSERT_FALSE(connection_->Connected());
    auto query = CreateQuery(*connection_);
    query->SetSQL("select 1 as one from rdb$database");
    query->Open();
    EXPECT_TRUE(connection_->Connected());
    EXPECT_EQ(query->FieldByName("ONE").AsInteger(), 1);
}

TEST_F(DatabaseLayer, TwoCreateQueryTransactionsDoNotSeeEachOthersUncommittedWrites)
{
    // The insert stays uncommitted until the Commit() below, as running a statement does not
    // commit it.
    auto writer = CreateQuery(*connection_);
    writer->SetSQL("insert into T_VALUES (ID) values (1)");
    writer->ExecSQL();

    auto reader = CreateQuery(*connection_);
    reader->SetSQL("select count(*) as n from T_VALUES");
    reader->Open();
    EXPECT_EQ(reader->FieldByName("n").AsInteger(), 0);
    reader->Close();

    writer->Transaction()->Commit();
    // The same query is opened a second time and now has to count the row. A snapshot kept from
    // the first Open() would still give 0.
    reader->Open();
    EXPECT_EQ(reader->FieldByName("n").AsInteger(), 1);
}

TEST_F(DatabaseLayer, QueryInTransactionSeesAndCommitsWithItsOwner)
{
    auto owner = CreateQuery(*connection_);
    owner->SetSQL("insert into T_VALUES (ID) values (1)");
    owner->ExecSQL();

    // The second query joins the running transaction instead of starting one. It therefore counts
    // the first row while Count() still gives "0", and the single Commit() below makes both rows
    // visible.
    TIBQuery& joined = CreateQueryInTransaction(*owner->Transaction(), *owner);
    joined.SetSQL("select count(*) as n from T_VALUES");
    joined.Open();
    EXPECT_EQ(joined.FieldByName("n").AsInteger(), 1);
    joined.SetSQL("insert into T_VALUES (ID) values (2)");
    joined.ExecSQL();
    EXPECT_EQ(Count(), "0");

    owner->Transaction()->Commit();
    EXPECT_EQ(Count(), "2");
}

TEST_F(DatabaseLayer, ReleasingAQueryWithAnActiveTransactionCommitsIt)
{
    {
        // The block ends with the transaction still active, and the row must be there afterwards.
        // Code that wants to drop its writes has to call Rollback() before it releases the query.
        auto query = CreateQuery(*connection_);
        query->SetSQL("insert into T_VALUES (ID) values (7)");
        query->ExecSQL();
        ASSERT_TRUE(query->Transaction()->InTransaction());
    }
    EXPECT_EQ(Count("ID = 7"), "1");
}

TEST_F(DatabaseLayer, RollbackDiscardsAndClosingTheDatabaseCommits)
{
    auto query = CreateQuery(*connection_);
    query->SetSQL("insert into T_VALUES (ID) values (1)");
    query->ExecSQL();
    query->Transaction()->Rollback();
    EXPECT_EQ(Count(), "0");

    // The same query works on after the rollback, as the next statement starts a new transaction.
    query->SetSQL("insert into T_VALUES (ID) values (2)");
    query->ExecSQL();
    // Closing ends the transaction that is still active with a commit, so this row stays while the
    // one rolled back above does not come back.
    connection_->Close();
    EXPECT_FALSE(connection_->Connected());
    EXPECT_EQ(Count(), "1");
}

TEST_F(DatabaseLayer, WriteOnALockedRowFailsAtOnceWithTheLockConflictMessage)
{
    database_->Execute("insert into T_VALUES (ID, S) values (1, 'a')");
    // The holder keeps its transaction open to the end of the test, so the row stays locked during
    // the second write.
    auto holder = CreateQuery(*connection_);
    holder->SetSQL("update T_VALUES set S = 'b' where ID = 1");
    holder->ExecSQL();

    auto other = database_->Connection();
    auto second = CreateQuery(*other);
    second->SetSQL("update T_VALUES set S = 'c' where ID = 1");
    try {
        // The error has to come at once. A transaction that waits for the lock would never return,
        // because the holder lives in this same thread.
        second->ExecSQL();
        FAIL() << "the second write did not fail";
    } catch (const LockConflictError& error) {
        std::string message = error.what();
        EXPECT_NE(message.find("update conflicts with concurrent update"), std::string::npos) << message;
        EXPECT_NE(message.find("\r\n"), std::string::npos) << "status lines are joined by CR LF";
    }
}

TEST_F(DatabaseLayer, ParametersAreMatchedWithoutCaseAndMayRepeat)
{
    auto query = CreateQuery(*connection_);
    // :Text and :TEXT are one parameter, so a single SetString fills both columns. Each place
    // still converts to the type of its own column: S keeps "abc", while C is padded to "abc  ".
    query->SetSQL("insert into T_VALUES (ID, S, C) values (:id, :Text, :TEXT)");
    query->ParamByName("ID").SetInteger(3);
    query->ParamByName("text").SetString("abc");
    query->ExecSQL();
    query->Transaction()->Commit();

    // The repeated parameter stands for 3 in both places, so the query looks for ID 3 and ID 103
    // and finds just one row.
    query->SetSQL("select s, C from T_VALUES where id = :Id or ID = :id + 100");
    query->ParamByName("iD").SetInt64(3);
    query->Open();
    ASSERT_FALSE(query->Eof());
    EXPECT_EQ(query->FieldByName("S").AsString(), "abc");
    EXPECT_EQ(query->FieldByName("c").AsString(), "abc  ");
    query->Next();
    EXPECT_TRUE(query->Eof());
}

// The type held in Value decides which setter the test calls, so one column can be fed from text,
// from a number or from a date.
struct ConversionCase {
    const char* Column;
    SqlValue Value;
    const char* Text;
};

TEST_F(DatabaseLayer, ParameterValuesConvertToTheDeclaredTypeAndReadBackAsText)
{
    DateTime march5 = EncodeDateTime({2024, 3, 5, 14, 7, 9, 0});
    // Numbers are rounded to the scale of the column, halves away from zero, and read back with
    // all its decimals: " 12.345 " gives "12.35" and -7 gives "-7.00". The largest 64-bit integer
    // must not pass through a double, which would round it up by one. Dates read back as day,
    // month, year, whichever form they came in.
    const ConversionCase cases[] = {
        {"S", std::string("text"), "text"},
        {"S", std::int64_t{42}, "42"},
        {"S", 2.5, "2.5"},
        {"N", std::string("1234.5"), "1234.50"},
        {"N", std::int64_t{-7}, "-7.00"},
        {"N", 0.1 + 0.2, "0.30"},
        {"N", std::string(" 12.345 "), "12.35"},
        {"Q", std::string("2.5"), "2.500"},
        {"D", std::string("1234.5"), "1234.5"},
        {"D", std::int64_t{3}, "3"},
        {"D", 0.1, "0.1"},
        {"F", 0.5, "0.5"},
        {"BI", std::string("9223372036854775807"), "9223372036854775807"},
        {"BI", 12.5, "13"},
        {"SI", std::int64_t{-32768}, "-32768"},
        {"TS", march5, "05.03.2024 14:07:09"},
        {"TS", std::string("2024-03-05 14:07:09"), "05.03.2024 14:07:09"},
        {"TS", std::string("05.03.2024 14:07:09"), "05.03.2024 14:07:09"},
        {"DT", march5, "05.03.2024"},
        {"C", std::string("ab"), "ab   "},
        {"B", std::string("long text"), "long text"},
        {"B", std::string(), ""},
    };
    int id = 0;
    for (const auto& testCase : cases) {
        ++id;
        auto query = CreateQuery(*connection_);
        query->SetSQL(std::string("insert into T_VALUES (ID, ") + testCase.Column + ") values (:id, :value)");
        query->ParamByName("id").SetInteger(id);
        TParam& param = query->ParamByName("value");
        // The visitor picks the setter at compile time from the type the case holds, so each value
        // enters through the call made for it.
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    param.SetString(value);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    param.SetInt64(value);
                } else if constexpr (std::is_same_v<T, double>) {
                    param.SetDouble(value);
                } else if constexpr (std::is_same_v<T, DateTime>) {
                    param.SetDateTime(value);
                }
            },
            testCase.Value);
        query->ExecSQL();
        query->Transaction()->Commit();

        query->SetSQL(std::string("select ") + testCase.Column + " as v from T_VALUES where ID = " + std::to_string(id));
        query->Open();
        // AsString() is empty for a null as well, so only this line shows that the empty text in
        // the blob was stored as text and not as null.
        EXPECT_FALSE(query->FieldByName("v").IsNull()) << testCase.Column << " #" << id;
        EXPECT_EQ(query->FieldByName("v").AsString(), testCase.Text) << testCase.Column << " #" << id;
        // The buffer starts with old text to show that none of it appears in the view.
        std::string buffer = "left from before";
        EXPECT_EQ(query->FieldByName("v").AsStringView(buffer), testCase.Text) << testCase.Column << " #" << id;
    }
}

TEST_F(DatabaseLayer, ColumnsReadAsNumbersDatesAndNulls)
{
    database_->Execute(
        "insert into T_VALUES (ID, S, N, D, TS, BI) values (1, ' 42 ', 1234.56, 2.5, '2024-03-05 14:07:09', "
        "9000000000)");
    database_->Execute("insert into T_VALUES (ID) values (2)");
    auto query = CreateQuery(*connection_);
    query->SetSQL("select * from T_VALUES order by ID");
    query->Open();
    // Text converts to a number with the spaces around it ignored.
    EXPECT_EQ(query->FieldByName("s").AsInteger(), 42);
    EXPECT_DOUBLE_EQ(query->FieldByName("n").AsDouble(), 1234.56);
    // Reading as an integer rounds and does not cut off: 1234.56 gives 1235, and 2.5 on the next
    // line gives 3, where rounding to even would give 2.
    EXPECT_EQ(query->FieldByName("n").AsInteger(), 1235);
    EXPECT_EQ(query->FieldByName("d").AsInt64(), 3);
    EXPECT_EQ(query->FieldByName("bi").AsInt64(), 9000000000);
    // 9,000,000,000 is above 2,147,483,647, the largest 32-bit integer. The call throws instead of
    // returning a truncated number.
    EXPECT_THROW(query->FieldByName("bi").AsInteger(), DatabaseError);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", query->FieldByName("ts").AsDateTime()), "2024-03-05 14:07:09");

    query->Next();
    ASSERT_FALSE(query->Eof());
    // A null reads as empty text or zero without an error, so a caller who must tell it from a
    // real empty value has to ask IsNull().
    for (const char* column : {"S", "N", "D", "TS", "BI", "B"}) {
        const TField& field = query->FieldByName(column);
        EXPECT_TRUE(field.IsNull()) << column;
        EXPECT_EQ(field.AsString(), "") << column;
        std::string buffer = "left from before";
        EXPECT_EQ(field.AsStringView(buffer), "") << column;
        EXPECT_EQ(field.AsInt64(), 0) << column;
    }
    query->Next();
    EXPECT_TRUE(query->Eof());
    // Behind the last row there is no value to read, and that is an error, unlike a null.
    EXPECT_THROW(query->FieldByName("S").AsString(), DatabaseError);
}

TEST_F(DatabaseLayer, NullParametersAndTextOfAnyLengthInBlobs)
{
    std::string longText;
    // The text comes to 268,890 bytes in WIN1251, more than the 65,535 a single blob segment can
    // hold, so it has to be written and read in several pieces.
    for (int i = 0; i < 20000; ++i) {
        longText += Win1251("Строка ") + std::to_string(i) + "\r\n";
    }
    auto query = CreateQuery(*connection_);
    query->SetSQL("insert into T_VALUES (ID, S, B) values (1, :s, :b)");
    query->ParamByName("s").SetString("x");
    // Clear() after SetString() turns the parameter into a null and does not leave an empty text.
    query->ParamByName("s").Clear();
    query->ParamByName("b").SetString(longText);
    query->ExecSQL();
    query->Transaction()->Commit();
    query->SetSQL("select S, B from T_VALUES where ID = 1");
    query->Open();
    EXPECT_TRUE(query->FieldByName("S").IsNull());
    EXPECT_EQ(query->FieldByName("B").AsString(), longText);
}

TEST_F(DatabaseLayer, TextArrivesInTheConnectionsCharacterSet)
{
    std::string name = "Аспирин таблетки 500мг";
    database_->Execute("insert into T_VALUES (ID, B) values (1, '" + Win1251(name) + "')");
    // One stored text is read through two connections. The bytes that arrive depend on the
    // character set of the connection, not on how the text was written. The blob column is used
    // because the name is longer than the ten characters of S.
    for (const auto& [characterSet, expected] :
         {std::pair<std::string, std::string>{"WIN1251", Win1251(name)}, {"UTF8", name}}) {
        auto connection = database_->Connection(characterSet);
        EXPECT_EQ(connection->CharacterSet(), characterSet);
        auto query = CreateQuery(*connection);
        query->SetSQL("select B from T_VALUES where ID = 1");
        query->Open();
        EXPECT_EQ(query->FieldByName("B").AsString(), expected) << characterSet;
    }
}

// Over UTF8 the server pads a CHAR value to the bytes its characters could take; the value
// read has the characters its column declares.
TEST_F(DatabaseLayer, ACharValueHasTheLengthItsColumnDeclaresInEveryCharacterSet)
{
    database_->Execute("insert into T_VALUES (ID, C) values (1, '" + Win1251("Ёж") + "')");
    for (const auto& [characterSet, expected] :
         {std::pair<std::string, std::string>{"WIN1251", Win1251("Ёж   ")}, {"UTF8", "Ёж   "}}) {
        auto connection = database_->Connection(characterSet);
        auto query = CreateQuery(*connection);
        query->SetSQL("select C, cast('P1' as char(2)) as ID from T_VALUES where ID = 1");
        query->Open();
        EXPECT_EQ(query->FieldByName("C").AsString(), expected) << characterSet;
        EXPECT_EQ(query->FieldByName("ID").AsString(), "P1") << characterSet;
    }
}

// A text the connection's set cannot carry is read whole over its UnicodeConnection, in UTF-8;
// a column of NONE arrives there as stored and is taken in the connection's own set.
TEST_F(DatabaseLayer, AUnicodeConnectionReadsWhatItsConnectionsSetCannotCarry)
{
    database_->Execute("insert into T_VALUES (ID, S) values (1, '" + Win1251("№5 Ёж") + "')");
    const std::string sql = "select S, cast(S as varchar(10) character set none) as STORED from T_VALUES";
    for (const char* characterSet : {"KOI8R", "WIN1251", "WIN1252"}) {
        SCOPED_TRACE(characterSet);
        auto connection = database_->Connection(characterSet);
        TIBDatabase& unicode = connection->UnicodeConnection();
        ASSERT_NE(&unicode, connection.get());
        EXPECT_EQ(unicode.CharacterSet(), "UTF8");
        EXPECT_EQ(unicode.StoredBytesCharacterSet(), characterSet);
        auto query = CreateQuery(unicode);
        query->SetSQL(sql);
        query->Open();
        std::string buffer;
        EXPECT_EQ(query->FieldByName("S").AsConnectionTextView(buffer), "№5 Ёж");
        EXPECT_EQ(query->FieldByName("STORED").AsConnectionTextView(buffer), ToWellFormedUtf8(Win1251("№5 Ёж"), characterSet));
        EXPECT_TRUE(unicode.Connected());
        connection->Close();
        EXPECT_FALSE(unicode.Connected());
    }
    // A UTF8 connection carries every character itself.
    auto utf8 = database_->Connection("UTF8");
    EXPECT_EQ(&utf8->UnicodeConnection(), utf8.get());
}

// A select is read on the connection itself only where each text column reads a column
// declared in the connection's set (or NONE): for anything else its UnicodeConnection reads it.
TEST_F(DatabaseLayer, ASelectIsReadOverUtf8WhereAColumnMayHoldWhatTheConnectionLacks)
{
    const struct {
        const char* Sql;
        const char* CharacterSet;
        bool Itself;
    } cases[] = {
        {"select ID, S, C, B from T_VALUES", "WIN1251", true},
        {"select ID, S from T_VALUES", "win1251", true},
        {"select cast(S as varchar(10) character set none) as S from T_VALUES", "KOI8R", true},
        {"select ID, N, TS from T_VALUES", "KOI8R", true},
        {"select ID, S from T_VALUES", "KOI8R", false},
        {"select 'x' || S as S from T_VALUES", "WIN1251", false},
        {"select ID, U from T_VALUES", "WIN1251", false},
        {"select S from T_VALUES", "UTF8", true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.Sql) + " over " + testCase.CharacterSet);
        auto connection = database_->Connection(testCase.CharacterSet);
        TIBDatabase& reading = connection->ReadingConnectionFor(testCase.Sql);
        EXPECT_EQ(&reading == connection.get(), testCase.Itself);
    }
    // A column of a set wider than the database's own is read whole.
    database_->Execute("insert into T_VALUES (ID, U) values (1, '10мг×30 😀')", "UTF8");
    auto connection = database_->Connection();
    auto query = CreateQuery(connection->ReadingConnectionFor("select U from T_VALUES"));
    query->SetSQL("select U from T_VALUES");
    query->Open();
    std::string buffer;
    EXPECT_EQ(query->FieldByName("U").AsConnectionTextView(buffer), "10мг×30 😀");
    EXPECT_THROW(connection->ReadingConnectionFor("select * from NO_SUCH_TABLE"), DatabaseError);
}

TEST_F(DatabaseLayer, ABadParameterValueNamesTheParameter)
{
    const struct {
        const char* Column;
        // Each value fails for a reason of its own: no number, two decimal points, 15 characters
        // for 10, no date, and 40000 above the limit of 32767. Firebird itself knows YESTERDAY as
        // a date word, but the layer does not take it.
        std::string Value;
    } cases[] = {{"N", "abc"}, {"N", "1.2.3"}, {"S", "longer than ten"}, {"TS", "yesterday"}, {"SI", "40000"}};
    for (const auto& testCase : cases) {
        auto query = CreateQuery(*connection_);
        query->SetSQL(std::string("insert into T_VALUES (ID, ") + testCase.Column + ") values (1, :the_value)");
        query->ParamByName("the_value").SetString(testCase.Value);
        try {
            query->ExecSQL();
            ADD_FAILURE() << testCase.Column << " took '" << testCase.Value << "'";
        } catch (const DatabaseError& error) {
            std::string message = error.what();
            // The message gives the name in upper case although the statement has it in lower
            // case. An unknown name, tested below, is repeated as the caller wrote it.
            EXPECT_NE(message.find("THE_VALUE"), std::string::npos) << message;
            EXPECT_NE(message.find(testCase.Value), std::string::npos) << message;
        }
    }
    auto query = CreateQuery(*connection_);
    query->SetSQL("select 1 from rdb$database where 1 = :one");
    try {
        query->ParamByName("updatedt");
        FAIL() << "an unknown parameter was accepted";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("updatedt"), std::string::npos) << error.what();
    }
}

TEST_F(DatabaseLayer, DatabaseErrorsCarryTheServersText)
{
    auto query = CreateQuery(*connection_);
    query->SetSQL("select * from NO_SUCH_TABLE");
    try {
        query->Open();
        FAIL() << "no error";
    } catch (const DatabaseError& error) {
        std::string message = error.what();
        // The server's status lines are joined by CR LF, and a following line starts with a
        // hyphen.
        EXPECT_NE(message.find("Table unknown\r\n-NO_SUCH_TABLE"), std::string::npos) << message;
    }
    query->SetSQL("select 1 as one from rdb$database");
    try {
        // The new text has not been opened, so there are no columns yet. Asking for one has to
        // throw and must not find anything left from the statement before.
        query->FieldByName("one");
        FAIL() << "a field of an unprepared query was found";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("one"), std::string::npos);
    }
}

TEST_F(DatabaseLayer, AConnectionFailureNamesTheCauseAndNeverThePassword)
{
    TIBDatabase missing;
    missing.DatabaseName = (database_->Folder() / "missing.fdb").string();
    // The password is one no other part of the message could contain by chance, so finding it
    // would mean that the parameter list had leaked into the error.
    missing.SetParamsText("user_name=SYSDBA\r\npassword=Secret-Pa55\r\nsql_role_name=\r\nlc_ctype=WIN1251");
    try {
        missing.Open();
        FAIL() << "a missing database opened";
    } catch (const DatabaseError& error) {
        std::string message = error.what();
        EXPECT_NE(message.find("missing.fdb"), std::string::npos) << message;
        EXPECT_EQ(message.find("Secret-Pa55"), std::string::npos) << message;
    }
    EXPECT_FALSE(missing.Connected());

    TIBDatabase unknownParameter;
    unknownParameter.DatabaseName = database_->Path().string();
    // The database file exists this time, and the unknown name in the list is refused instead of
    // being ignored.
    unknownParameter.SetParamsText("user_name=SYSDBA\r\ncolour=blue");
    EXPECT_THROW(unknownParameter.Open(), DatabaseError);
}

TEST_F(DatabaseLayer, ParameterListsAreNameValueLines)
{
    TIBDatabase database;
    database.SetParamsText("user_name=sysdba\r\npassword=a=b\r\nsql_role_name=\r\nLC_CTYPE=UTF8");
    // The role without a value counts as an entry of its own.
    EXPECT_EQ(database.Params.size(), 4u);
    // Only the first "=" separates name and value, so a password may contain the sign itself. The
    // name is found without regard to case.
    EXPECT_EQ(database.ParamValue("PASSWORD"), "a=b");
    EXPECT_EQ(database.ParamValue("sql_role_name"), "");
    EXPECT_EQ(database.CharacterSet(), "UTF8");
    database.SetParamsText("user_name=sysdba");
    // SetParamsText replaces the whole list, so the UTF8 from before is gone and the character set
    // falls back to NONE.
    EXPECT_EQ(database.CharacterSet(), "NONE");

    TIBTransaction transaction;
    transaction.SetDefaultDatabase(connection_.get());
    transaction.SetParamsText("read_committed\r\nrecord_versions");
    // The parameters are judged when the transaction starts, not when they are set, and after the
    // refusal no transaction is active.
    EXPECT_THROW(transaction.StartTransaction(), DatabaseError);
    EXPECT_FALSE(transaction.InTransaction());
}

}  // namespace
}  // namespace korvantis
