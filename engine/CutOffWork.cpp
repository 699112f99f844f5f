#include "engine/CutOffWork.h"

#include "engine/Journal.h"

#include <cstdint>
#include <string>

namespace korvantis {

namespace {

// Engine tasks are made taken (STATUS 1); a status change is taken just before it is sent.
const char* kCutOffTasksSql =
    "select ID, TASK_TYPE from I_ORDER_TASKS where ID > 0 and STATUS = 1 and ENDFLAG is null order by ID";

}  // namespace

void EndCutOffWork(TIBQuery& cycle, const TLogProc& log)
{
    std::vector<TTaskEnd> cutOff;
    cycle.Close();
    cycle.SetSQL(kCutOffTasksSql);
    for (cycle.Open(); !cycle.Eof(); cycle.Next()) {
        TTaskEnd task;
        task.TaskId = cycle.FieldByName("ID").AsInt64();
        task.TaskType = cycle.FieldByName("TASK_TYPE").AsString();
        cutOff.push_back(std::move(task));
    }
    cycle.Close();
    for (TTaskEnd& task : cutOff) {
        if (task.TaskType == "SET_ORDER_STATUS") {
            task.EndText = kInterruptedStatusChangeText;
            task.Warning = true;
            PutTaskBack(task.EndText, task.TaskId);
        } else {
            task.EndFlag = -2;
            task.EndText = kInterruptedTaskText;
            FinishTask(task.EndFlag, task.EndText, task.TaskId);
        }
        LogTaskEnd(task, log);
    }
}

std::vector<TStatementText> CutOffWorkStatements()
{
    return {{"the tasks cut off before their end", kCutOffTasksSql}};
}

}  // namespace korvantis
