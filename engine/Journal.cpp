#include "engine/Journal.h"

#include "common/QueryFactory.h"
#include "engine/EngineText.h"
#include "engine/ExchangeDb.h"
#include "platform/StopRequest.h"


namespace korvantis {

namespace {

constexpr const char* kTaskGenerator = "gen_i_order_tasks_id";
constexpr const char* kProtocolGenerator = "gen_kv$prot_id";

// A text as the journal's columns can keep it: a character the database cannot store must
// not keep a row from being written or ended.
std::string Storable(std::string_view text)
{
    return ExchangeDatabase().StorableText(text);
}

constexpr const char* kServerNowSql = "select current_timestamp as SERVER_NOW from rdb$database";

// A generator's name is an identifier, which SQL cannot take as a parameter, so it is joined into
// the text. RDB$DATABASE holds exactly one row, so the select advances the generator by one and
// yields one value.
std::string GeneratorSql(const std::string& generator)
{
    return "select gen_id(" + generator + ",1) as nn from rdb$database";
}

// The statements take every value as a parameter, so that each is prepared once for the
// connection and kept (TIBDatabase::KeptQuery), however many rows are written.
constexpr const char* kCreateTaskSql = "insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS, STARTDT) values "
                                       "(:ID, :TASK_TYPE, :SENDDATA, :STATUS, 'now')";
constexpr const char* kStartTaskSql = "update I_ORDER_TASKS set STARTDT='now', status=1 where id=:ID";
// Unlike kStartTaskSql this leaves STARTDT alone, so the first start time survives a resend.
constexpr const char* kResumeTaskSql = "update I_ORDER_TASKS set status=1 where id=:ID";
constexpr const char* kPutTaskBackSql = "update I_ORDER_TASKS set status=0, endtext=:endtext where id=:ID";
// The status column is not touched here: a finished task is told by its end flag and ENDDT.
constexpr const char* kFinishTaskSql =
    "update I_ORDER_TASKS set endflag=:ENDFLAG, endtext=:endtext, ENDDT='now' where id=:ID";
constexpr const char* kOpenProtocolSql = "insert into KV$PROT (ID, METHOD, CMD, SENDDATA, STATUS, STARTDT, task_id) "
                                         "values (:ID, :METHOD, :CMD, :SENDDATA, 0, 'now', :TASK_ID)";
constexpr const char* kCloseProtocolSql =
    "update KV$PROT set endflag=:ENDFLAG, endtext=:endtext, ENDDT='now' where id=:ID";

// One journal write: a transaction of its own, committed at once, in which the connection's
// kept statements run.
class JournalWrite {
public:
    JournalWrite() : database_(ExchangeDatabase())
    {
        transaction_.SetParamsText(kEngineTransactionParams);
        transaction_.SetDefaultDatabase(&database_);
    }

    // The kept statement, joined to this write's transaction until the write ends.
    TIBQuery& Statement(const std::string& sql)
    {
        // The same text gives the same kept statement on a later write, still tied to that earlier
        // write's transaction, so it must join this one before it is opened or executed.
        TIBQuery& statement = database_.KeptQuery(sql);
        statement.SetTransaction(&transaction_);
        return statement;
    }

    // The generator's next value, in this write's transaction.
    std::int64_t NextValue(const std::string& generator)
    {
        TIBQuery& select = Statement(GeneratorSql(generator));
        select.Open();
        const std::int64_t value = select.FieldByName("nn").AsInt64();
        // The value is copied out before the close, which leaves the kept select ready to be
        // opened by the next write.
        select.Close();
        return value;
    }

    // Runs the statement and commits.
    void ExecuteAndCommit(TIBQuery& statement)
    {
        // If this raises, the commit is skipped and the error goes to the caller.
        statement.ExecSQL();
        transaction_.Commit();
    }

private:
    TIBDatabase& database_;
    // Ended with the write, it lets go of the kept statements that joined it.
    TIBTransaction transaction_;
    // A write that failed before its commit leaves nothing behind.
    TTransactionGuard unfinished_{transaction_};
};

// A stop request cancels the statement in flight, a journal write's too: the write, undone,
// is made once more, so that the journal still records how the stopped work ended.
template <class Write>
auto AgainIfStopped(const Write& write) -> decltype(write())
{
    try {
        return write();
    } catch (const StoppedError&) {
        return write();
    }
}

// Ends a task or request row: the statement sets its end flag and text, and its end time to now.
void WriteEnd(const char* sql, std::int32_t endFlag, const std::string& endText, std::int64_t id)
{
    AgainIfStopped([&] {
        JournalWrite write;
        TIBQuery& update = write.Statement(sql);
        update.ParamByName("ENDFLAG").SetInteger(endFlag);
        update.ParamByName("endtext").SetString(Storable(endText));
        update.ParamByName("ID").SetInt64(id);
        write.ExecuteAndCommit(update);
    });
}

// Inserts a row under the generator's next value as its ID, the other values set by bind;
// gives the ID.
std::int64_t InsertWithNewId(const char* generator, const char* sql, const std::function<void(TIBQuery&)>& bind)
{
    return AgainIfStopped([&] {
        JournalWrite write;
        const std::int64_t id = write.NextValue(generator);
        TIBQuery& insert = write.Statement(sql);
        insert.ParamByName("ID").SetInt64(id);
        bind(insert);
        write.ExecuteAndCommit(insert);
        return id;
    });
}

// A task row update by its ID, with the end text when given.
void UpdateTask(const char* sql, std::int64_t taskId, const std::string* endText = nullptr)
{
    AgainIfStopped([&] {
        JournalWrite write;
        TIBQuery& update = write.Statement(sql);
        if (endText != nullptr) {
            update.ParamByName("endtext").SetString(Storable(*endText));
        }
        update.ParamByName("ID").SetInt64(taskId);
        write.ExecuteAndCommit(update);
    });
}

}  // namespace

DateTime ServerNow(TIBQuery& query)
{
    query.Close();
    query.SetSQL(kServerNowSql);
    query.Open();
    const DateTime now = query.FieldByName("SERVER_NOW").AsDateTime();
    query.Close();
    return now;
}

std::int64_t CreateTask(const std::string& taskType, const std::string& sendData, std::int32_t status)
{
    return InsertWithNewId(kTaskGenerator, kCreateTaskSql, [&](TIBQuery& insert) {
        insert.ParamByName("TASK_TYPE").SetString(taskType);
        insert.ParamByName("SENDDATA").SetString(Storable(sendData));
        insert.ParamByName("STATUS").SetInteger(status);
    });
}

void StartTask(std::int64_t taskId)
{
    UpdateTask(kStartTaskSql, taskId);
}

void ResumeTask(std::int64_t taskId)
{
    UpdateTask(kResumeTaskSql, taskId);
}

void PutTaskBack(const std::string& endText, std::int64_t taskId)
{
    UpdateTask(kPutTaskBackSql, taskId, &endText);
}

void FinishTask(std::int32_t endFlag, const std::string& endText, std::int64_t taskId)
{
    WriteEnd(kFinishTaskSql, endFlag, endText, taskId);
}

void LogTaskEnd(const TTaskEnd& end, const TLogProc& log)
{
    if (end.EndFlag != -2 && !end.Warning) {
        return;
    }
    // Only the prefix is a UTF-8 literal and needs converting; the end text is joined as it
    // stands, already in the connection's set.
    log(EngineText(end.EndFlag == -2 ? "ОШИБКА: " : "ПРЕДУПРЕЖДЕНИЕ: ") + end.TaskType + " (" +
        std::to_string(end.TaskId) + "): " + end.EndText);
}

TTaskEnd RunTask(const std::string& taskType, const TLogProc& log,
                 const std::function<std::string(std::int64_t taskId)>& work)
{
    TTaskEnd end;
    end.TaskType = taskType;
    end.TaskId = CreateTask(taskType, "", 1);
    try {
        end.EndText = BoundedEcho(work(end.TaskId));
        end.Warning = !end.EndText.empty();
    } catch (...) {
        end.EndFlag = -2;
        // A message may quote what came from outside: the row and the log keep it bounded.
        end.EndText = BoundedEcho(HandledErrorText());
    }
    FinishTask(end.EndFlag, end.EndText, end.TaskId);
    LogTaskEnd(end, log);
    return end;
}

std::string HandledErrorText()
{
    try {
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an error of unknown type";
    }
}

std::int64_t OpenProtocolEntry(const std::string& method, const std::string& command, const std::string& sendData,
                               std::int64_t taskId)
{
    return InsertWithNewId(kProtocolGenerator, kOpenProtocolSql, [&](TIBQuery& insert) {
        insert.ParamByName("METHOD").SetString(method);
        insert.ParamByName("CMD").SetString(command);
        insert.ParamByName("SENDDATA").SetString(Storable(sendData));
        insert.ParamByName("TASK_ID").SetInt64(taskId);
    });
}

void CloseProtocolEntry(std::int32_t endFlag, const std::string& endText, std::int64_t protocolId)
{
    WriteEnd(kCloseProtocolSql, endFlag, endText, protocolId);
}

std::vector<TStatementText> JournalStatements()
{
    return {{"the database server's clock", kServerNowSql},
            {"the task generator", GeneratorSql(kTaskGenerator)},
            {"a new task", kCreateTaskSql},
            {"a task started", kStartTaskSql},
            {"a task taken again", kResumeTaskSql},
            {"a task put back to waiting", kPutTaskBackSql},
            {"a task finished", kFinishTaskSql},
            {"the request generator", GeneratorSql(kProtocolGenerator)},
            {"a new request row", kOpenProtocolSql},
            {"a request row finished", kCloseProtocolSql}};
}

}  // namespace korvantis
