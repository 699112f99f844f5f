#pragma once

// Firebird's OO API held bare by small RAII classes: what the benchmarks' floors are built of.
// Errors are Firebird::FbException; RawDatabaseFailure turns one into the server's text.

#include "engine/StatementText.h"

#include <firebird/Interface.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvantis::bench {

Firebird::IMaster* RawMaster();

struct RawDisposer {
    template <class T>
    void operator()(T* object) const noexcept { object->dispose(); }
};

struct RawReleaser {
    template <class T>
    void operator()(T* object) const noexcept { object->release(); }
};

// A status vector of our own whose errors are thrown as Firebird::FbException.
class ThrowingStatus {
public:
    ThrowingStatus();
    Firebird::ThrowStatusWrapper* operator&() { return &wrapper_; }

private:
    std::unique_ptr<Firebird::IStatus, RawDisposer> status_;
    Firebird::ThrowStatusWrapper wrapper_;
};

// For destructors: a status whose errors are only looked at, never thrown.
class QuietStatus {
public:
    QuietStatus();
    Firebird::CheckStatusWrapper* operator&() { return &wrapper_; }
    bool Failed() const { return (wrapper_.getState() & Firebird::IStatus::STATE_ERRORS) != 0; }

private:
    std::unique_ptr<Firebird::IStatus, RawDisposer> status_;
    Firebird::CheckStatusWrapper wrapper_;
};

// The error's status vector formatted, as the server wrote it.
std::runtime_error RawDatabaseFailure(const Firebird::FbException& error);

// An embedded connection as SYSDBA in the character set; detached when released.
class Attachment {
public:
    Attachment(const std::string& database, const std::string& characterSet);
    ~Attachment();
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    Firebird::IAttachment* Get() const { return handle_; }

private:
    Firebird::IAttachment* handle_ = nullptr;
};

// The engine's transaction: read committed, record versions, no waiting; rolled back
// when released uncommitted.
class Transaction {
public:
    Transaction(Firebird::ThrowStatusWrapper* status, Firebird::IAttachment* attachment);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Firebird::ITransaction* Get() const { return handle_; }
    void Commit(Firebird::ThrowStatusWrapper* status);

private:
    Firebird::ITransaction* handle_ = nullptr;
};

// The text of the engine's statement for the purpose, from one of the engine's statement lists;
// raises naming the purpose when the list has none, so that a floor never runs a copy of its own.
const std::string& EngineSql(const std::vector<TStatementText>& statements, const std::string& purpose);

// The statement's text with `from` replaced by `to` everywhere (a scratch table for the engine's
// own); raises when the text does not hold `from`.
std::string Retarget(const std::string& sql, const std::string& from, const std::string& to);

// A prepared statement, freed when released.
class Statement {
public:
    Statement(Firebird::ThrowStatusWrapper* status, Firebird::IAttachment* attachment,
              Firebird::ITransaction* transaction, const std::string& sql);
    // A statement with named parameters (":NAME"), prepared with "?" in their places as the
    // database layer prepares it. The floor binds by position, so the names must stand in the
    // order given (without regard to case); raises naming both orders when they do not.
    Statement(Firebird::ThrowStatusWrapper* status, Firebird::IAttachment* attachment,
              Firebird::ITransaction* transaction, const std::string& namedSql,
              const std::vector<std::string>& parameterOrder);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Firebird::IStatement* Get() const { return handle_; }
    // Runs a statement that gives no row, or exactly one into `output`.
    void Execute(Firebird::ThrowStatusWrapper* status, Firebird::ITransaction* transaction, class Message* input,
                 class Message* output = nullptr);

private:
    Firebird::IStatement* handle_;
};

// A message buffer laid out by the statement's metadata, aligned for every field type.
// Setters and getters check the field's type and raise naming the field when it differs.
class Message {
public:
    Message(Firebird::ThrowStatusWrapper* status, Firebird::IMessageMetadata* metadata);
    // The statement's input (parameters) or output (columns) message.
    static Message Input(Firebird::ThrowStatusWrapper* status, const Statement& statement);
    static Message Output(Firebird::ThrowStatusWrapper* status, const Statement& statement);

    Firebird::IMessageMetadata* Metadata() const { return metadata_.get(); }
    unsigned char* Data() { return reinterpret_cast<unsigned char*>(words_.data()); }

    void SetNull(unsigned index);
    void SetText(unsigned index, const std::string& text);
    // A SMALLINT, INTEGER or BIGINT field (scale 0).
    void SetInteger(unsigned index, std::int64_t value);
    void SetDouble(unsigned index, double value);
    // ISC_DATE and ISC_TIME of a TIMESTAMP field.
    void SetTimestamp(unsigned index, std::int32_t date, std::uint32_t time);
    // Writes the text into a new blob, as the database layer does, and binds its id.
    void SetBlob(unsigned index, Firebird::IAttachment* attachment, Firebird::ITransaction* transaction,
                 const std::string& text);

    bool IsNull(unsigned index) const;
    std::int64_t Integer(unsigned index) const;
    std::string Text(unsigned index) const;
    // The whole text of a blob field.
    std::string Blob(unsigned index, Firebird::IAttachment* attachment, Firebird::ITransaction* transaction) const;

private:
    struct Field {
        unsigned Type = 0;
        int Scale = 0;
        unsigned Length = 0;
        unsigned Offset = 0;
        unsigned NullOffset = 0;
    };
    const Field& At(unsigned index) const;
    unsigned char* Bytes(const Field& field) { return Data() + field.Offset; }
    const unsigned char* Bytes(const Field& field) const
    {
        return reinterpret_cast<const unsigned char*>(words_.data()) + field.Offset;
    }
    void SetNotNull(const Field& field);
    [[noreturn]] void Refuse(unsigned index, const char* what) const;

    std::unique_ptr<Firebird::IMessageMetadata, RawReleaser> metadata_;
    std::vector<Field> fields_;
    std::vector<std::uint64_t> words_;
};

// The journal's writes with the journal's own statements (JournalStatements()), each in a
// transaction of its own with its commit. Every value is a parameter, so each statement is
// prepared once and kept, as the journal keeps its own. The protocol rows go to the table and
// generator named (KV$PROT and gen_kv$prot_id as the engine writes them, or a scratch table
// shaped like it): the engine's statements are pointed at them.
class RawJournal {
public:
    RawJournal(Firebird::IAttachment* attachment, const std::string& protocolTable,
               const std::string& protocolGenerator);

    std::int64_t CreateTask(const std::string& taskType, const std::string& sendData, std::int32_t status);
    void StartTask(std::int64_t taskId);
    void FinishTask(std::int32_t endFlag, const std::string& endText, std::int64_t taskId);
    std::int64_t OpenProtocolEntry(const std::string& method, const std::string& command,
                                   const std::string& sendData, std::int64_t taskId);
    void CloseProtocolEntry(std::int32_t endFlag, const std::string& endText, std::int64_t protocolId);

private:
    std::int64_t NextValue(Statement& generator, Firebird::ITransaction* transaction);
    // Ends a task or request row: the update takes its end flag, end text and id.
    void WriteEnd(Statement& update, std::int32_t endFlag, const std::string& endText, std::int64_t id);

    Firebird::IAttachment* attachment_;
    ThrowingStatus status_;
    std::unique_ptr<Statement> taskGenerator_;
    std::unique_ptr<Statement> protocolGenerator_;
    std::unique_ptr<Statement> createTask_;
    std::unique_ptr<Statement> startTask_;
    std::unique_ptr<Statement> finishTask_;
    std::unique_ptr<Statement> openProtocol_;
    std::unique_ptr<Statement> closeProtocol_;
};

}  // namespace korvantis::bench
