/*
 * Wraps Firebird's interfaces so that each handle is given back on every path, and builds the
 * journal's writes on top. A Statement is prepared from SQL whose parameter order has been
 * checked, a Message takes its buffer layout from that statement's metadata, and Execute hands
 * both to the server inside a Transaction. RawJournal keeps its statements prepared for its
 * lifetime and opens a new transaction for each write. Errors throw through ThrowingStatus, while
 * cleanup uses QuietStatus so that it cannot throw over an error already under way.
 */
#include "bench/RawFirebirdApi.h"

#include "engine/Journal.h"
#include "platform/SqlParameters.h"
#include "platform/Text.h"

#include <ibase.h>

#include <algorithm>
#include <cstring>

namespace korvantis::bench {

using Firebird::CheckStatusWrapper;
using Firebird::FbException;
using Firebird::ThrowStatusWrapper;

// The master interface is fetched once, on the first call, and is not reference counted, so nobody
// releases it.
Firebird::IMaster* RawMaster()
{
    static Firebird::IMaster* const master = Firebird::fb_get_master_interface();
    return master;
}

// The wrapper only points at the status object. status_ is declared before wrapper_, so it exists
// when the wrapper is built and outlives it.
ThrowingStatus::ThrowingStatus() : status_(RawMaster()->getStatus()), wrapper_(status_.get()) {}

QuietStatus::QuietStatus() : status_(RawMaster()->getStatus()), wrapper_(status_.get()) {}

// The exception copies the text, so the local buffer may end with this call.
std::runtime_error RawDatabaseFailure(const FbException& error)
{
    char text[4096];
    RawMaster()->getUtilInterface()->formatStatus(text, sizeof text, error.getStatus());
    return std::runtime_error(text);
}

// If attaching throws, the destructor does not run, so it can rely on a handle being there. The
// parameter block must live until attachDatabase returns, because getBuffer points into it. The
// provider is released here; the attachment stays usable without it.
Attachment::Attachment(const std::string& database, const std::string& characterSet)
{
    ThrowingStatus status;
    std::unique_ptr<Firebird::IXpbBuilder, RawDisposer> dpb(
        RawMaster()->getUtilInterface()->getXpbBuilder(&status, Firebird::IXpbBuilder::DPB, nullptr, 0));
    dpb->insertString(&status, isc_dpb_user_name, "SYSDBA");
    dpb->insertString(&status, isc_dpb_lc_ctype, characterSet.c_str());
    std::unique_ptr<Firebird::IProvider, RawReleaser> provider(RawMaster()->getDispatcher());
    handle_ =
        provider->attachDatabase(&status, database.c_str(), dpb->getBufferLength(&status), dpb->getBuffer(&status));
}

// A successful detach also releases the interface. After a failed one the reference is still ours
// and must be released by hand; doing so in both cases would release it twice.
Attachment::~Attachment()
{
    QuietStatus status;
    handle_->detach(&status);
    if (status.Failed()) {
        handle_->release();
    }
}

Transaction::Transaction(ThrowStatusWrapper* status, Firebird::IAttachment* attachment)
{
    // With record versions a reader gets the last committed version of a row that another
    // transaction is changing. With nowait a lock conflict is an error at once instead of a wait.
    static const unsigned char parameters[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                               isc_tpb_rec_version, isc_tpb_nowait};
    handle_ = attachment->startTransaction(status, sizeof parameters, parameters);
}

Transaction::~Transaction()
{
    // The handle is null after a successful commit, and nothing is left to undo.
    if (handle_ != nullptr) {
        QuietStatus status;
        handle_->rollback(&status);
        if (status.Failed()) {
            handle_->release();
        }
    }
}

void Transaction::Commit(ThrowStatusWrapper* status)
{
    // A failed commit throws here, before the handle is cleared, so the destructor still rolls the
    // transaction back. After success the handle is gone: Get gives null and a second Commit is
    // not allowed.
    handle_->commit(status);
    handle_ = nullptr;
}

// Prefetching brings the parameter and column descriptions along with the prepare, ready for the
// messages built from this statement.
Statement::Statement(ThrowStatusWrapper* status, Firebird::IAttachment* attachment,
                     Firebird::ITransaction* transaction, const std::string& sql)
    : handle_(attachment->prepare(status, transaction, 0, sql.c_str(), SQL_DIALECT_V6,
                                  Firebird::IStatement::PREPARE_PREFETCH_METADATA))
{
}

namespace {

// For error texts: ID and STATUS give "(ID, STATUS)", no names give "()".
std::string NameList(const std::vector<std::string>& names)
{
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ", ") + name;
    }
    return "(" + list + ")";
}

// The statement's "?" text, once its parameters are found in the order the floor binds them.
std::string PositionalInOrder(const std::string& namedSql, const std::vector<std::string>& parameterOrder)
{
    const PositionalStatement positional = ToPositionalParameters(namedSql);
    std::vector<std::string> expected;
    for (const std::string& name : parameterOrder) {
        expected.push_back(AsciiUpper(name));
    }
    // The comparison covers number, order and spelling. Without it, two integer parameters that
    // changed places in the engine's SQL would be bound the wrong way round with no error, since
    // their types agree.
    if (positional.NameAtPosition != expected) {
        throw std::runtime_error("The statement \"" + namedSql + "\" takes its parameters as " +
                                 NameList(positional.NameAtPosition) + ", the floor binds them as " +
                                 NameList(expected));
    }
    return positional.Sql;
}

}  // namespace

// The result refers into the given list, so the list must outlive its use. The first entry with
// the purpose wins.
const std::string& EngineSql(const std::vector<TStatementText>& statements, const std::string& purpose)
{
    for (const TStatementText& statement : statements) {
        if (statement.Purpose == purpose) {
            return statement.Sql;
        }
    }
    throw std::runtime_error("The engine has no statement for \"" + purpose + "\"");
}

// The search is case-sensitive and matches plain text, not whole names. It runs over the original
// text, so a `to` that contains `from` is not replaced again. With "KV$PROT" to "T", "update
// KV$PROT set" becomes "update T set".
std::string Retarget(const std::string& sql, const std::string& from, const std::string& to)
{
    std::string result;
    std::size_t start = 0;
    for (std::size_t found = sql.find(from); found != std::string::npos; found = sql.find(from, start)) {
        result += sql.substr(start, found - start) + to;
        start = found + from.size();
    }
    // Any match moves start past the non-empty `from`, so zero means that nothing was found.
    if (start == 0) {
        throw std::runtime_error("The statement \"" + sql + "\" does not name " + from);
    }
    return result + sql.substr(start);
}

// The order check runs while the argument is evaluated, so a mismatch raises before anything is
// prepared on the server.
Statement::Statement(ThrowStatusWrapper* status, Firebird::IAttachment* attachment,
                     Firebird::ITransaction* transaction, const std::string& namedSql,
                     const std::vector<std::string>& parameterOrder)
    : Statement(status, attachment, transaction, PositionalInOrder(namedSql, parameterOrder))
{
}

// As with the attachment, a successful free releases the interface and only a failed one leaves
// that to us.
Statement::~Statement()
{
    QuietStatus status;
    handle_->free(&status);
    if (status.Failed()) {
        handle_->release();
    }
}

// A missing message is passed as null metadata and a null buffer: a generator has no input, an
// insert or update here no output. The transaction need not be the one the statement was prepared
// in.
void Statement::Execute(ThrowStatusWrapper* status, Firebird::ITransaction* transaction, Message* input,
                        Message* output)
{
    handle_->execute(status, transaction, input != nullptr ? input->Metadata() : nullptr,
                     input != nullptr ? input->Data() : nullptr, output != nullptr ? output->Metadata() : nullptr,
                     output != nullptr ? output->Data() : nullptr);
}

// Takes over the metadata reference. The length is rounded up to whole 8-byte words, which gives
// the alignment: 13 bytes take (13 + 7) / 8 = 2 words. The buffer starts as zeros, and a zero null
// indicator means "not null", so a parameter left unset is not sent as NULL.
Message::Message(ThrowStatusWrapper* status, Firebird::IMessageMetadata* metadata)
    : metadata_(metadata), words_((metadata->getMessageLength(status) + 7) / 8, 0)
{
    for (unsigned index = 0; index < metadata->getCount(status); ++index) {
        fields_.push_back({metadata->getType(status, index) & ~1u, metadata->getScale(status, index),
                           metadata->getLength(status, index), metadata->getOffset(status, index),
                           metadata->getNullOffset(status, index)});
    }
}

Message Message::Input(ThrowStatusWrapper* status, const Statement& statement)
{
    return Message(status, statement.Get()->getInputMetadata(status));
}

Message Message::Output(ThrowStatusWrapper* status, const Statement& statement)
{
    return Message(status, statement.Get()->getOutputMetadata(status));
}

namespace {

// Copying bytes avoids reading the buffer through a pointer of another type, which the language
// does not allow in general.
template <class T>
T Load(const unsigned char* field)
{
    T value;
    std::memcpy(&value, field, sizeof value);
    return value;
}

// T decides how many bytes are written, so callers cast to the field's exact width first; a wider
// type would run into the neighbouring field.
template <class T>
void Store(unsigned char* field, T value)
{
    std::memcpy(field, &value, sizeof value);
}

}  // namespace

const Message::Field& Message::At(unsigned index) const
{
    if (index >= fields_.size()) {
        throw std::runtime_error("The message has no field " + std::to_string(index));
    }
    return fields_[index];
}

// Looks the field up again, so the index must already be valid. It never returns, which lets the
// getters end in a call to it without a return value.
void Message::Refuse(unsigned index, const char* what) const
{
    throw std::runtime_error("Field " + std::to_string(index) + " of type " + std::to_string(At(index).Type) +
                             " does not take " + what);
}

void Message::SetNotNull(const Field& field)
{
    Store(Data() + field.NullOffset, std::int16_t{0});
}

void Message::SetNull(unsigned index)
{
    // The indicator is a 16-bit number beside the value: -1 for null, 0 for a value. The value's
    // own bytes stay as they were, and a later setter clears the mark.
    Store(Data() + At(index).NullOffset, std::int16_t{-1});
}

void Message::SetText(unsigned index, const std::string& text)
{
    const Field& field = At(index);
    // Only VARCHAR fields are taken, and a text longer than the field is refused, not cut. The
    // check comes before any write, so a refused text leaves the field unchanged.
    if (field.Type != SQL_VARYING || text.size() > field.Length) {
        Refuse(index, ("a text of " + std::to_string(text.size()) + " bytes").c_str());
    }
    SetNotNull(field);
    // A VARCHAR is a 2-byte length followed by its bytes, with no terminator: "abc" is stored as 3
    // and then three bytes.
    Store(Bytes(field), static_cast<std::uint16_t>(text.size()));
    std::memcpy(Bytes(field) + 2, text.data(), text.size());
}

void Message::SetInteger(unsigned index, std::int64_t value)
{
    const Field& field = At(index);
    // A scaled field keeps its number multiplied: in a NUMERIC(9,2), a raw 5 would mean 0.05. Such
    // fields are refused instead of being converted.
    if (field.Scale != 0) {
        Refuse(index, "an integer");
    }
    switch (field.Type) {
    case SQL_SHORT: Store(Bytes(field), static_cast<std::int16_t>(value)); break;
    case SQL_LONG: Store(Bytes(field), static_cast<std::int32_t>(value)); break;
    case SQL_INT64: Store(Bytes(field), value); break;
    default: Refuse(index, "an integer");
    }
    SetNotNull(field);
}

void Message::SetDouble(unsigned index, double value)
{
    const Field& field = At(index);
    // A NUMERIC held as a scaled integer is refused too; no conversion is made.
    if (field.Type != SQL_DOUBLE) {
        Refuse(index, "a double");
    }
    Store(Bytes(field), value);
    SetNotNull(field);
}

// The date counts days from 17 November 1858 and the time counts ten-thousandths of a second from
// midnight. 1899-12-30 at noon is therefore 15018 and 432000000.
void Message::SetTimestamp(unsigned index, std::int32_t date, std::uint32_t time)
{
    const Field& field = At(index);
    if (field.Type != SQL_TIMESTAMP) {
        Refuse(index, "a timestamp");
    }
    Store(Bytes(field), ISC_TIMESTAMP{date, time});
    SetNotNull(field);
}

// The transaction must be the one that executes the statement: until a row refers to it, the new
// blob belongs to that transaction alone.
void Message::SetBlob(unsigned index, Firebird::IAttachment* attachment, Firebird::ITransaction* transaction,
                      const std::string& text)
{
    const Field& field = At(index);
    if (field.Type != SQL_BLOB) {
        Refuse(index, "a blob");
    }
    ThrowingStatus status;
    ISC_QUAD id{};
    Firebird::IBlob* blob = attachment->createBlob(&status, transaction, &id, 0, nullptr);
    try {
        for (std::size_t written = 0; written < text.size();) {
            // A segment's length is a 16-bit number, so long texts go in pieces: 70000 bytes are
            // written as 32768, 32768 and 4464. An empty text writes no segment and gives an empty
            // blob, not a null.
            unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(text.size() - written, 32768));
            blob->putSegment(&status, chunk, text.data() + written);
            written += chunk;
        }
        blob->close(&status);
    } catch (...) {
        // A half-written blob is cancelled with a quiet status, so that the first error is the one
        // rethrown. Cancel releases the blob unless it fails.
        QuietStatus quiet;
        blob->cancel(&quiet);
        if (quiet.Failed()) {
            blob->release();
        }
        throw;
    }
    // The id is bound only after the close succeeded, so a failed write leaves the field as it
    // was.
    Store(Bytes(field), id);
    SetNotNull(field);
}

// The other getters do not look at the null indicator, so ask here first where a column may be
// null.
bool Message::IsNull(unsigned index) const
{
    return Load<std::int16_t>(reinterpret_cast<const unsigned char*>(words_.data()) + At(index).NullOffset) != 0;
}

// Widens the stored value without applying the scale: a NUMERIC(9,2) of 1.50 reads as 150.
std::int64_t Message::Integer(unsigned index) const
{
    const Field& field = At(index);
    switch (field.Type) {
    case SQL_SHORT: return Load<std::int16_t>(Bytes(field));
    case SQL_LONG: return Load<std::int32_t>(Bytes(field));
    case SQL_INT64: return Load<std::int64_t>(Bytes(field));
    default: Refuse(index, "an integer");
    }
}

std::string Message::Text(unsigned index) const
{
    const Field& field = At(index);
    if (field.Type == SQL_VARYING) {
        return std::string(reinterpret_cast<const char*>(Bytes(field)) + 2, Load<std::uint16_t>(Bytes(field)));
    }
    // A CHAR carries no length of its own and comes back at full width, with its padding.
    if (field.Type == SQL_TEXT) {
        return std::string(reinterpret_cast<const char*>(Bytes(field)), field.Length);
    }
    Refuse(index, "a text");
}

std::string Message::Blob(unsigned index, Firebird::IAttachment* attachment, Firebird::ITransaction* transaction) const
{
    const Field& field = At(index);
    if (field.Type != SQL_BLOB) {
        Refuse(index, "a blob");
    }
    ThrowingStatus status;
    ISC_QUAD id = Load<ISC_QUAD>(Bytes(field));
    std::unique_ptr<Firebird::IBlob, RawReleaser> blob(attachment->openBlob(&status, transaction, &id, 0, nullptr));
    std::string text;
    char buffer[32768];
    for (;;) {
        unsigned length = 0;
        const int result = blob->getSegment(&status, sizeof buffer, buffer, &length);
        // RESULT_SEGMENT means the buffer was filled before the segment ended, so the data counts
        // and the rest follows. A segment of 40000 bytes arrives as 32768 and then 7232. Any other
        // result ends the blob.
        if (result != Firebird::IStatus::RESULT_OK && result != Firebird::IStatus::RESULT_SEGMENT) {
            break;
        }
        text.append(buffer, length);
    }
    blob->close(&status);
    blob.release();  // close released it
    return text;
}

// The attachment is borrowed and must outlive the journal. If one prepare throws, the statements
// already made are freed and the transaction rolls back.
RawJournal::RawJournal(Firebird::IAttachment* attachment, const std::string& protocolTable,
                       const std::string& protocolGenerator)
    : attachment_(attachment)
{
    const std::vector<TStatementText> journal = JournalStatements();
    // A protocol row's statement, its table or generator (`from`) replaced by the one named.
    auto protocolSql = [&](const std::string& purpose, const std::string& from, const std::string& to) {
        const std::string& sql = EngineSql(journal, purpose);
        return from == to ? sql : Retarget(sql, from, to);
    };
    Transaction preparing(&status_, attachment_);
    auto prepare = [&](const std::string& sql, const std::vector<std::string>& parameterOrder) {
        return std::make_unique<Statement>(&status_, attachment_, preparing.Get(), sql, parameterOrder);
    };
    taskGenerator_ = prepare(EngineSql(journal, "the task generator"), {});
    protocolGenerator_ = prepare(protocolSql("the request generator", "gen_kv$prot_id", protocolGenerator), {});
    // These name lists fix the field indexes used by the methods below: ID is field 0 and STATUS
    // field 3. Change a list and its setters together.
    createTask_ = prepare(EngineSql(journal, "a new task"), {"ID", "TASK_TYPE", "SENDDATA", "STATUS"});
    startTask_ = prepare(EngineSql(journal, "a task started"), {"ID"});
    finishTask_ = prepare(EngineSql(journal, "a task finished"), {"ENDFLAG", "ENDTEXT", "ID"});
    openProtocol_ = prepare(protocolSql("a new request row", "KV$PROT", protocolTable),
                            {"ID", "METHOD", "CMD", "SENDDATA", "TASK_ID"});
    // The same order as finishTask_, which is why WriteEnd can serve both updates.
    closeProtocol_ =
        prepare(protocolSql("a request row finished", "KV$PROT", protocolTable), {"ENDFLAG", "ENDTEXT", "ID"});
    // The statements belong to the connection, so they stay prepared after this transaction ends.
    preparing.Commit(&status_);
}

// Generators work outside transaction control: a value drawn is not given back by a rollback, so
// failed writes leave gaps in the ids.
std::int64_t RawJournal::NextValue(Statement& generator, Firebird::ITransaction* transaction)
{
    Message output = Message::Output(&status_, generator);
    generator.Execute(&status_, transaction, nullptr, &output);
    return output.Integer(0);
}

std::int64_t RawJournal::CreateTask(const std::string& taskType, const std::string& sendData, std::int32_t status)
{
    Transaction transaction(&status_, attachment_);
    const std::int64_t id = NextValue(*taskGenerator_, transaction.Get());
    Message input = Message::Input(&status_, *createTask_);
    input.SetInteger(0, id);
    input.SetText(1, taskType);
    // The blob, the id and the insert share one transaction, so a failure at any step leaves no
    // row behind.
    input.SetBlob(2, attachment_, transaction.Get(), sendData);
    input.SetInteger(3, status);
    createTask_->Execute(&status_, transaction.Get(), &input);
    transaction.Commit(&status_);
    return id;
}

void RawJournal::StartTask(std::int64_t taskId)
{
    Transaction transaction(&status_, attachment_);
    Message input = Message::Input(&status_, *startTask_);
    input.SetInteger(0, taskId);
    startTask_->Execute(&status_, transaction.Get(), &input);
    transaction.Commit(&status_);
}

// Fills the three parameters by position for whichever update it is given, so that update must
// take the end flag, the end text and the id in this order.
void RawJournal::WriteEnd(Statement& update, std::int32_t endFlag, const std::string& endText, std::int64_t id)
{
    Transaction transaction(&status_, attachment_);
    Message input = Message::Input(&status_, update);
    input.SetInteger(0, endFlag);
    input.SetBlob(1, attachment_, transaction.Get(), endText);
    input.SetInteger(2, id);
    update.Execute(&status_, transaction.Get(), &input);
    transaction.Commit(&status_);
}

void RawJournal::FinishTask(std::int32_t endFlag, const std::string& endText, std::int64_t taskId)
{
    WriteEnd(*finishTask_, endFlag, endText, taskId);
}

std::int64_t RawJournal::OpenProtocolEntry(const std::string& method, const std::string& command,
                                           const std::string& sendData, std::int64_t taskId)
{
    Transaction transaction(&status_, attachment_);
    const std::int64_t id = NextValue(*protocolGenerator_, transaction.Get());
    Message input = Message::Input(&status_, *openProtocol_);
    input.SetInteger(0, id);
    input.SetText(1, method);
    input.SetText(2, command);
    input.SetBlob(3, attachment_, transaction.Get(), sendData);
    input.SetInteger(4, taskId);
    openProtocol_->Execute(&status_, transaction.Get(), &input);
    // Committed before the id is returned, so that CloseProtocolEntry, in its own transaction,
    // finds the row.
    transaction.Commit(&status_);
    return id;
}

void RawJournal::CloseProtocolEntry(std::int32_t endFlag, const std::string& endText, std::int64_t protocolId)
{
    WriteEnd(*closeProtocol_, endFlag, endText, protocolId);
}

}  // namespace korvantis::bench
