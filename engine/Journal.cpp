#include "engine/Journal.h"

#include "common/QueryFactory.h"
#include "engine/EngineText.h"
#include "engine/ExchangeDb.h"


namespace korvantis {

namespace {

constexpr const char* kTaskGenerator = "gen_i_order_tasks_id";
constexpr const char* kProtocolGenerator = "gen_kv$prot_id";

std::string GeneratorSql(const std::string& generator)
{
    return "select gen_id(" + generator + ",1) as nn from rdb$database";
}

std::string CreateTaskSql(std::int64_t id, const std::string& taskType, std::int32_t status)
{
    return "insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS, STARTDT) values (" + std::to_string(id) +
           ", '" + taskType + "', :SENDDATA, " + std::to_string(status) + ", 'now')";
}

std::string StartTaskSql(std::int64_t taskId)
{
    return "update I_ORDER_TASKS set STARTDT='now', status=1 where id=" + std::to_string(taskId);
}

std::string FinishTaskSql(std::int32_t endFlag, std::int64_t taskId)
{
    return "update I_ORDER_TASKS set endflag=" + std::to_string(endFlag) + ", endtext=:endtext, ENDDT='now' where id=" +
           std::to_string(taskId);
}

std::string OpenProtocolSql(std::int64_t id, std::int64_t taskId)
{
    return "insert into KV$PROT (ID, METHOD, CMD, SENDDATA, STATUS, STARTDT, task_id) values (" + std::to_string(id) +
           ", :METHOD, :CMD, :SENDDATA, 0, 'now', " + std::to_string(taskId) + ")";
}

std::string CloseProtocolSql(std::int32_t endFlag, std::int64_t protocolId)
{
    return "update KV$PROT set endflag=" + std::to_string(endFlag) + ", endtext=:endtext, ENDDT='now' where id=" +
           std::to_string(protocolId);
}

// Runs the generator's select in the operation's transaction. Its text never changes, so the
// connection keeps it prepared.
std::int64_t NextGeneratorValue(TIBQuery& operation, const std::string& generator)
{
    TIBQuery& select = operation.Database()->KeptQuery(GeneratorSql(generator));
    select.SetTransaction(operation.Transaction());
    try {
        select.Open();
        std::int64_t id = select.FieldByName("nn").AsInt64();
        select.Close();
        select.SetTransaction(nullptr);
        return id;
    } catch (...) {
        select.SetTransaction(nullptr);
        throw;
    }
}

// Runs the statement and commits its transaction at once.
void ExecuteAndCommit(TIBQuery& query)
{
    query.ExecSQL();
    query.Transaction()->Commit();
}

}  // namespace

std::int64_t CreateTask(const std::string& taskType, const std::string& sendData, std::int32_t status)
{
    auto query = CreateQuery(ExchangeDatabase());
    std::int64_t id = NextGeneratorValue(*query, kTaskGenerator);
    query->SetSQL(CreateTaskSql(id, taskType, status));
    query->ParamByName("senddata").SetString(sendData);
    ExecuteAndCommit(*query);
    return id;
}

void StartTask(std::int64_t taskId)
{
    auto query = CreateQuery(ExchangeDatabase());
    query->SetSQL(StartTaskSql(taskId));
    ExecuteAndCommit(*query);
}

void FinishTask(std::int32_t endFlag, const std::string& endText, std::int64_t taskId)
{
    auto query = CreateQuery(ExchangeDatabase());
    query->SetSQL(FinishTaskSql(endFlag, taskId));
    query->ParamByName("endtext").SetString(endText);
    ExecuteAndCommit(*query);
}

void LogTaskEnd(const TTaskEnd& end, const TLogProc& log)
{
    if (end.EndFlag != -2 && !end.Warning) {
        return;
    }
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
        end.EndText = work(end.TaskId);
        end.Warning = !end.EndText.empty();
    } catch (const std::exception& error) {
        end.EndFlag = -2;
        end.EndText = error.what();
    }
    FinishTask(end.EndFlag, end.EndText, end.TaskId);
    LogTaskEnd(end, log);
    return end;
}

std::int64_t OpenProtocolEntry(const std::string& method, const std::string& command, const std::string& sendData,
                               std::int64_t taskId)
{
    auto query = CreateQuery(ExchangeDatabase());
    std::int64_t id = NextGeneratorValue(*query, kProtocolGenerator);
    query->SetSQL(OpenProtocolSql(id, taskId));
    query->ParamByName("METHOD").SetString(method);
    query->ParamByName("CMD").SetString(command);
    query->ParamByName("SENDDATA").SetString(sendData);
    ExecuteAndCommit(*query);
    return id;
}

void CloseProtocolEntry(std::int32_t endFlag, const std::string& endText, std::int64_t protocolId)
{
    auto query = CreateQuery(ExchangeDatabase());
    query->SetSQL(CloseProtocolSql(endFlag, protocolId));
    query->ParamByName("endtext").SetString(endText);
    ExecuteAndCommit(*query);
}

std::vector<TStatementText> JournalStatements()
{
    return {{"the task generator", GeneratorSql(kTaskGenerator)},
            {"a new task", CreateTaskSql(0, "GETORDERS", 1)},
            {"a task started", StartTaskSql(0)},
            {"a task finished", FinishTaskSql(1, 0)},
            {"the request generator", GeneratorSql(kProtocolGenerator)},
            {"a new request row", OpenProtocolSql(0, 0)},
            {"a request row finished", CloseProtocolSql(1, 0)}};
}

}  // namespace korvantis
