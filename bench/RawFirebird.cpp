#include "bench/RawFirebird.h"

#include "bench/BenchProcess.h"
#include "platform/Text.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace korvantis::bench {

namespace {

using Firebird::CheckStatusWrapper;
using Firebird::FbException;
using Firebird::ThrowStatusWrapper;

Firebird::IMaster* Master()
{
    static Firebird::IMaster* const master = Firebird::fb_get_master_interface();
    return master;
}

struct Disposer {
    template <class T>
    void operator()(T* object) const noexcept { object->dispose(); }
};

struct Releaser {
    template <class T>
    void operator()(T* object) const noexcept { object->release(); }
};

// A status vector of our own whose errors are thrown as Firebird::FbException.
class ThrowingStatus {
public:
    ThrowingStatus() : status_(Master()->getStatus()), wrapper_(status_.get()) {}
    ThrowStatusWrapper* operator&() { return &wrapper_; }

private:
    std::unique_ptr<Firebird::IStatus, Disposer> status_;
    ThrowStatusWrapper wrapper_;
};

// For destructors: a status whose errors are only looked at, never thrown.
class QuietStatus {
public:
    QuietStatus() : status_(Master()->getStatus()), wrapper_(status_.get()) {}
    CheckStatusWrapper* operator&() { return &wrapper_; }
    bool Failed() const { return (wrapper_.getState() & Firebird::IStatus::STATE_ERRORS) != 0; }

private:
    std::unique_ptr<Firebird::IStatus, Disposer> status_;
    CheckStatusWrapper wrapper_;
};

std::runtime_error DatabaseFailure(const FbException& error)
{
    char text[4096];
    Master()->getUtilInterface()->formatStatus(text, sizeof text, error.getStatus());
    return std::runtime_error(text);
}

class Attachment {
public:
    Attachment(const std::string& database, const std::string& characterSet)
    {
        ThrowingStatus status;
        std::unique_ptr<Firebird::IXpbBuilder, Disposer> dpb(
            Master()->getUtilInterface()->getXpbBuilder(&status, Firebird::IXpbBuilder::DPB, nullptr, 0));
        dpb->insertString(&status, isc_dpb_user_name, "SYSDBA");
        dpb->insertString(&status, isc_dpb_lc_ctype, characterSet.c_str());
        std::unique_ptr<Firebird::IProvider, Releaser> provider(Master()->getDispatcher());
        handle_ = provider->attachDatabase(&status, database.c_str(), dpb->getBufferLength(&status),
                                           dpb->getBuffer(&status));
    }
    ~Attachment()
    {
        QuietStatus status;
        handle_->detach(&status);
        if (status.Failed()) {
            handle_->release();
        }
    }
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
    Transaction(ThrowStatusWrapper* status, Firebird::IAttachment* attachment)
    {
        static const unsigned char parameters[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                                   isc_tpb_rec_version, isc_tpb_nowait};
        handle_ = attachment->startTransaction(status, sizeof parameters, parameters);
    }
    ~Transaction()
    {
        if (handle_ != nullptr) {
            QuietStatus status;
            handle_->rollback(&status);
            if (status.Failed()) {
                handle_->release();
            }
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    Firebird::ITransaction* Get() const { return handle_; }
    void Commit(ThrowStatusWrapper* status)
    {
        handle_->commit(status);
        handle_ = nullptr;
    }

private:
    Firebird::ITransaction* handle_ = nullptr;
};

class Statement {
public:
    Statement(ThrowStatusWrapper* status, Firebird::IAttachment* attachment, Firebird::ITransaction* transaction,
              const std::string& sql)
        : handle_(attachment->prepare(status, transaction, 0, sql.c_str(), SQL_DIALECT_V6,
                                      Firebird::IStatement::PREPARE_PREFETCH_METADATA))
    {
    }
    ~Statement()
    {
        QuietStatus status;
        handle_->free(&status);
        if (status.Failed()) {
            handle_->release();
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Firebird::IStatement* Get() const { return handle_; }

private:
    Firebird::IStatement* handle_;
};

// A message buffer laid out by the statement's metadata, aligned for every field type.
class Message {
public:
    explicit Message(ThrowStatusWrapper* status, Firebird::IMessageMetadata* metadata)
        : metadata_(metadata), words_((metadata->getMessageLength(status) + 7) / 8, 0)
    {
    }

    Firebird::IMessageMetadata* Metadata() const { return metadata_.get(); }
    unsigned char* Data() { return reinterpret_cast<unsigned char*>(words_.data()); }

    void SetText(ThrowStatusWrapper* status, unsigned index, const std::string& text)
    {
        SetNotNull(status, index);
        if ((metadata_->getType(status, index) & ~1u) != SQL_VARYING ||
            text.size() > metadata_->getLength(status, index)) {
            throw std::runtime_error("Parameter " + std::to_string(index) + " does not take a text of " +
                                     std::to_string(text.size()) + " bytes");
        }
        unsigned char* field = Field(status, index);
        Store(field, static_cast<std::uint16_t>(text.size()));
        std::memcpy(field + 2, text.data(), text.size());
    }

    // Writes the text into a new blob, as the database layer does, and binds its id.
    void SetBlob(ThrowStatusWrapper* status, unsigned index, Firebird::IAttachment* attachment,
                 Firebird::ITransaction* transaction, const std::string& text)
    {
        SetNotNull(status, index);
        ISC_QUAD id{};
        Firebird::IBlob* blob = attachment->createBlob(status, transaction, &id, 0, nullptr);
        try {
            for (std::size_t written = 0; written < text.size();) {
                unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(text.size() - written, 32768));
                blob->putSegment(status, chunk, text.data() + written);
                written += chunk;
            }
            blob->close(status);
        } catch (...) {
            QuietStatus quiet;
            blob->cancel(&quiet);
            if (quiet.Failed()) {
                blob->release();
            }
            throw;
        }
        Store(Field(status, index), id);
    }

    std::int64_t Integer(ThrowStatusWrapper* status, unsigned index)
    {
        const unsigned char* field = Field(status, index);
        switch (metadata_->getType(status, index) & ~1u) {
        case SQL_LONG: return Load<std::int32_t>(field);
        case SQL_INT64: return Load<std::int64_t>(field);
        default: throw std::runtime_error("Column " + std::to_string(index) + " is not an integer");
        }
    }

private:
    template <class T>
    static T Load(const unsigned char* field)
    {
        T value;
        std::memcpy(&value, field, sizeof value);
        return value;
    }
    template <class T>
    static void Store(unsigned char* field, T value)
    {
        std::memcpy(field, &value, sizeof value);
    }
    unsigned char* Field(ThrowStatusWrapper* status, unsigned index)
    {
        return Data() + metadata_->getOffset(status, index);
    }
    void SetNotNull(ThrowStatusWrapper* status, unsigned index)
    {
        Store(Data() + metadata_->getNullOffset(status, index), std::int16_t{0});
    }

    std::unique_ptr<Firebird::IMessageMetadata, Releaser> metadata_;
    std::vector<std::uint64_t> words_;
};

// The price query with its one named parameter written as "?", the name found without regard to case.
std::string PositionalSql(const std::string& sql)
{
    const std::string name = ":UPDATEDT";
    const std::size_t position = AsciiUpper(sql).find(name);
    if (position == std::string::npos) {
        throw std::runtime_error("The price query has no :updatedt parameter: " + sql);
    }
    return sql.substr(0, position) + "?" + sql.substr(position + name.size());
}

}  // namespace

RawFetchResult FetchPriceRowsRaw(const std::string& database, const std::string& characterSet,
                                 const std::string& priceSql)
{
    try {
        Attachment attachment(database, characterSet);
        ThrowingStatus status;
        RawFetchResult result;
        Stopwatch stopwatch;

        Transaction transaction(&status, attachment.Get());
        Statement statement(&status, attachment.Get(), transaction.Get(), PositionalSql(priceSql));
        Message input(&status, statement.Get()->getInputMetadata(&status));
        if (input.Metadata()->getCount(&status) != 1 ||
            (input.Metadata()->getType(&status, 0) & ~1u) != SQL_TIMESTAMP) {
            throw std::runtime_error("The price query should have exactly one TIMESTAMP parameter");
        }
        // The zero date-time, 1899-12-30 00:00:00.
        ISC_TIMESTAMP zero{Master()->getUtilInterface()->encodeDate(1899, 12, 30), 0};
        std::memcpy(input.Data() + input.Metadata()->getOffset(&status, 0), &zero, sizeof zero);
        std::memset(input.Data() + input.Metadata()->getNullOffset(&status, 0), 0, sizeof(std::int16_t));

        Message output(&status, statement.Get()->getOutputMetadata(&status));
        struct TextColumn {
            unsigned Offset;
            unsigned Length;
            bool Varying;
        };
        std::vector<TextColumn> textColumns;
        for (unsigned i = 0; i < output.Metadata()->getCount(&status); ++i) {
            unsigned type = output.Metadata()->getType(&status, i) & ~1u;
            if (type == SQL_VARYING || type == SQL_TEXT) {
                textColumns.push_back({output.Metadata()->getOffset(&status, i), output.Metadata()->getLength(&status, i),
                                       type == SQL_VARYING});
            }
        }

        std::unique_ptr<Firebird::IResultSet, Releaser> cursor(statement.Get()->openCursor(
            &status, transaction.Get(), input.Metadata(), input.Data(), output.Metadata(), 0));
        while (cursor->fetchNext(&status, output.Data()) == Firebird::IStatus::RESULT_OK) {
            ++result.Rows;
            for (const TextColumn& column : textColumns) {
                std::uint16_t length = 0;
                if (column.Varying) {
                    std::memcpy(&length, output.Data() + column.Offset, sizeof length);
                }
                result.TextBytes += column.Varying ? length : column.Length;
            }
        }
        cursor->close(&status);
        cursor.release();  // close released it
        result.Seconds = stopwatch.WallSeconds();
        result.CpuSeconds = stopwatch.CpuSeconds();
        result.SystemSeconds = stopwatch.SystemSeconds();
        transaction.Commit(&status);
        return result;
    } catch (const FbException& error) {
        throw DatabaseFailure(error);
    }
}

RawJournalResult JournalEntriesRaw(const std::string& database, const std::string& characterSet,
                         const std::vector<JournalEntry>& entries)
{
    try {
        Attachment attachment(database, characterSet);
        ThrowingStatus status;
        for (const char* sql :
             {"recreate table BENCH_JOURNAL (ID bigint not null, METHOD varchar(10), CMD varchar(1000), "
              "SENDDATA DM_LONG_TEXT, STATUS integer default 0 not null, STARTDT DM_DATETIME, TASK_ID bigint, "
              "ENDFLAG integer, ENDTEXT DM_LONG_TEXT, ENDDT DM_DATETIME, constraint PK_BENCH_JOURNAL primary key (ID))",
              "create index IDX_BENCH_JOURNAL_TASK on BENCH_JOURNAL (TASK_ID)",
              "recreate sequence BENCH_JOURNAL_ID"}) {
            Transaction definition(&status, attachment.Get());
            attachment.Get()->execute(&status, definition.Get(), 0, sql, SQL_DIALECT_V6, nullptr, nullptr, nullptr,
                                      nullptr);
            definition.Commit(&status);
        }

        // The generator's statement text never changes, so it is prepared once.
        Transaction preparing(&status, attachment.Get());
        Statement nextId(&status, attachment.Get(), preparing.Get(),
                         "select gen_id(BENCH_JOURNAL_ID,1) as nn from rdb$database");
        preparing.Commit(&status);
        Message idOutput(&status, nextId.Get()->getOutputMetadata(&status));

        Stopwatch stopwatch;
        for (const JournalEntry& entry : entries) {
            std::int64_t id = 0;
            {
                Transaction opening(&status, attachment.Get());
                nextId.Get()->execute(&status, opening.Get(), nullptr, nullptr, idOutput.Metadata(), idOutput.Data());
                id = idOutput.Integer(&status, 0);
                // The journal writes the numbers into the statement, so each text is prepared anew.
                Statement insert(&status, attachment.Get(), opening.Get(),
                                 "insert into BENCH_JOURNAL (ID, METHOD, CMD, SENDDATA, STATUS, STARTDT, task_id) "
                                 "values (" + std::to_string(id) + ", ?, ?, ?, 0, 'now', " +
                                     std::to_string(entry.TaskId) + ")");
                Message insertInput(&status, insert.Get()->getInputMetadata(&status));
                insertInput.SetText(&status, 0, entry.Method);
                insertInput.SetText(&status, 1, entry.Command);
                insertInput.SetBlob(&status, 2, attachment.Get(), opening.Get(), entry.SendData);
                insert.Get()->execute(&status, opening.Get(), insertInput.Metadata(), insertInput.Data(), nullptr,
                                      nullptr);
                opening.Commit(&status);
            }
            {
                Transaction closing(&status, attachment.Get());
                Statement update(&status, attachment.Get(), closing.Get(),
                                 "update BENCH_JOURNAL set endflag=" + std::to_string(entry.EndFlag) +
                                     ", endtext=?, ENDDT='now' where id=" + std::to_string(id));
                Message updateInput(&status, update.Get()->getInputMetadata(&status));
                updateInput.SetBlob(&status, 0, attachment.Get(), closing.Get(), entry.EndText);
                update.Get()->execute(&status, closing.Get(), updateInput.Metadata(), updateInput.Data(), nullptr,
                                      nullptr);
                closing.Commit(&status);
            }
        }
        return {stopwatch.WallSeconds(), stopwatch.CpuSeconds(), stopwatch.SystemSeconds()};
    } catch (const FbException& error) {
        throw DatabaseFailure(error);
    }
}

}  // namespace korvantis::bench
