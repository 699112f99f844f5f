#include "engine/Journal.h"

#include "common/QueryFactory.h"
#include "engine/ExchangeSettings.h"

namespace korvantis {

namespace {

std::int64_t NextGeneratorValue(TIBQuery& query, const std::string& generator)
{
    query.SetSQL("select gen_id(" + generator + ",1) as nn from rdb$database");
    query.Open();
    std::int64_t id = query.FieldByName("nn").AsInt64();
    query.Close();
    return id;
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
    std::int64_t id = NextGeneratorValue(*query, "gen_i_order_tasks_id");
    query->SetSQL("insert into I_ORDER_TASKS (ID, TASK_TYPE, SENDDATA, STATUS, STARTDT) values (" +
                  std::to_string(id) + ", '" + taskType + "', :SENDDATA, " + std::to_string(status) + ", 'now')");
    query->ParamByName("senddata").SetString(sendData);
    ExecuteAndCommit(*query);
    return id;
}

void StartTask(std::int64_t taskId)
{
    auto query = CreateQuery(ExchangeDatabase());
    query->SetSQL("update I_ORDER_TASKS set STARTDT='now', status=1 where id=" + std::to_string(taskId));
    ExecuteAndCommit(*query);
}

void FinishTask(std::int32_t endFlag, const std::string& endText, std::int64_t taskId)
{
    auto query = CreateQuery(ExchangeDatabase());
    query->SetSQL("update I_ORDER_TASKS set endflag=" + std::to_string(endFlag) +
                  ", endtext=:endtext, ENDDT='now' where id=" + std::to_string(taskId));
    query->ParamByName("endtext").SetString(endText);
    ExecuteAndCommit(*query);
}

std::int64_t OpenProtocolEntry(const std::string& method, const std::string& command, const std::string& sendData,
                               std::int64_t taskId)
{
    auto query = CreateQuery(ExchangeDatabase());
    std::int64_t id = NextGeneratorValue(*query, "gen_kv$prot_id");
    query->SetSQL("insert into KV$PROT (ID, METHOD, CMD, SENDDATA, STATUS, STARTDT, task_id) values (" +
                  std::to_string(id) + ", :METHOD, :CMD, :SENDDATA, 0, 'now', " + std::to_string(taskId) + ")");
    query->ParamByName("METHOD").SetString(method);
    query->ParamByName("CMD").SetString(command);
    query->ParamByName("SENDDATA").SetString(sendData);
    ExecuteAndCommit(*query);
    return id;
}

void CloseProtocolEntry(std::int32_t endFlag, const std::string& endText, std::int64_t protocolId)
{
    auto query = CreateQuery(ExchangeDatabase());
    query->SetSQL("update KV$PROT set endflag=" + std::to_string(endFlag) +
                  ", endtext=:endtext, ENDDT='now' where id=" + std::to_string(protocolId));
    query->ParamByName("endtext").SetString(endText);
    ExecuteAndCommit(*query);
}

}  // namespace korvantis
