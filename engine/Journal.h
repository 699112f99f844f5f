#pragma once

// The journal of the engine's work: task rows in I_ORDER_TASKS and one protocol row in
// KV$PROT per marketplace request. Each write commits in a transaction of its own.

#include "engine/LogProc.h"
#include "engine/StatementText.h"
#include "platform/Database.h"
#include "platform/DateTime.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvantis {

// Now on the database server's clock, read on the query (left closed). The journal's times are
// the server's ('now'), so they are compared with its clock, whatever this host's clock says.
DateTime ServerNow(TIBQuery& query);

// Inserts a task row taken or waiting (status) and returns its ID.
std::int64_t CreateTask(const std::string& taskType, const std::string& sendData, std::int32_t status);
// Marks a waiting task as taken now.
void StartTask(std::int64_t taskId);
// Marks a task that waits to be sent again as taken, keeping the time it was first taken.
void ResumeTask(std::int64_t taskId);
// Puts a taken task back to waiting (status 0, no end flag), the reason in its end text.
void PutTaskBack(const std::string& endText, std::int64_t taskId);
// Records a task's outcome: 1 done, -2 failed, with the outcome text.
void FinishTask(std::int32_t endFlag, const std::string& endText, std::int64_t taskId);

// How a task ended, as its row records it. A warning is a task that ended 1 with something
// for the operator to see, said in its end text.
struct TTaskEnd {
    std::string TaskType;
    std::int64_t TaskId = 0;
    std::int32_t EndFlag = 1;
    std::string EndText;
    bool Warning = false;
};

// Logs a task's end where the operator must see it: "ОШИБКА: <type> (<id>): <end text>" for a
// failed task, "ПРЕДУПРЕЖДЕНИЕ: ..." for a warning; nothing otherwise.
void LogTaskEnd(const TTaskEnd& end, const TLogProc& log);

// Creates a taken task of the type, runs the work for it and finishes the task: 1 when the
// work returns (with the text it returns, a warning when not empty), -2 with the error's
// message when it raises; then logs the end (LogTaskEnd). Only the failures of creating and
// finishing the task are raised.
TTaskEnd RunTask(const std::string& taskType, const TLogProc& log,
                 const std::function<std::string(std::int64_t taskId)>& work);

// The message of the error being handled (to be called in a catch block only): its what(), or
// "an error of unknown type" for an error that is no std::exception.
std::string HandledErrorText();

// Inserts an open protocol row for one request and returns its ID; task ID 0 for none.
std::int64_t OpenProtocolEntry(const std::string& method, const std::string& command, const std::string& sendData,
                               std::int64_t taskId);
// Records a request's outcome: 1 status 200, -1 another status, -2 no answer or an error.
void CloseProtocolEntry(std::int32_t endFlag, const std::string& endText, std::int64_t protocolId);

// The journal's statements, as the writes above run them.
std::vector<TStatementText> JournalStatements();

}  // namespace korvantis
