/*
 * Runs SQL statements through Firebird's object interface and converts between its raw message
 * buffers and the program's values. SetSQL turns named parameters into positions, Prepare compiles
 * the text and describes both messages, and Execute writes the parameters into the input buffer,
 * then opens a cursor or runs the statement directly. Next fetches into one output buffer shared
 * by all fields, and the field readings decode that buffer at the offsets found by Prepare. A
 * field can therefore be read only while rowValid is set, and a view into the buffer does not
 * outlast the next fetch.
 */
#include "platform/Database.h"

#include "platform/CodePage.h"
#include "platform/FirebirdApi.h"
#include "platform/SqlConversions.h"
#include "platform/SqlParameters.h"

#include <ibase.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace korvantis {

using firebird::Ref;
using firebird::Status;

namespace {

// Firebird's character set numbers of NONE and OCTETS, whose bytes no connection converts,
// and of OCTETS, whose CHAR values are padded with zero bytes.
constexpr unsigned kNoneCharSet = 0;
constexpr unsigned kOctetsCharSet = 1;

// The declared form of one parameter or column.
struct Column {
    // The SQL type code with its nullable bit cleared.
    unsigned Type = 0;
    int SubType = 0;
    // A power of ten, negative for decimals: with scale -2 the stored integer 1234 means 12.34.
    int Scale = 0;
    // In bytes, not characters; for a VARCHAR the two-byte count before the text is not included.
    unsigned Length = 0;
    unsigned CharSet = 0;
    // Byte positions in the message: the value here, its 16-bit null indicator at NullOffset.
    unsigned Offset = 0;
    unsigned NullOffset = 0;
    std::string Name;
    // The table or view column it reads, none for an expression.
    std::string Relation;
    std::string Field;
};

// Copies the description of a message out of Firebird's metadata, one Column per position in
// message order. The names are copied into strings because the pointers returned belong to the
// metadata object.
std::vector<Column> DescribeColumns(Firebird::IMessageMetadata* metadata)
{
    Status status;
    unsigned count = metadata->getCount(&status);
    status.Check();
    std::vector<Column> columns(count);
    for (unsigned i = 0; i < count; ++i) {
        Column& column = columns[i];
        // The low bit of an SQL type code only says that the value may be null. Clearing it lets
        // the switches compare with the plain constants: 449 becomes 448, SQL_VARYING.
        column.Type = metadata->getType(&status, i) & ~1u;
        column.SubType = metadata->getSubType(&status, i);
        column.Scale = metadata->getScale(&status, i);
        column.Length = metadata->getLength(&status, i);
        column.CharSet = metadata->getCharSet(&status, i);
        column.Offset = metadata->getOffset(&status, i);
        column.NullOffset = metadata->getNullOffset(&status, i);
        const char* alias = metadata->getAlias(&status, i);
        const char* relation = metadata->getRelation(&status, i);
        const char* field = metadata->getField(&status, i);
        status.Check();
        column.Name = alias != nullptr ? alias : "";
        column.Relation = relation != nullptr ? relation : "";
        column.Field = field != nullptr ? field : "";
    }
    return columns;
}

// Binary blobs are left out here, although RenderText reads a blob of any subtype as text.
bool IsText(const Column& column)
{
    return column.Type == SQL_TEXT || column.Type == SQL_VARYING ||
           (column.Type == SQL_BLOB && column.SubType == isc_blob_text);
}

// A text column whose bytes no connection converts.
bool IsStoredBytes(const Column& column)
{
    return IsText(column) && (column.CharSet == kNoneCharSet || column.CharSet == kOctetsCharSet);
}

// A message buffer aligned for every field type.
class MessageBuffer {
public:
    // Rounds up to whole eight-byte words and zeroes them: 13 bytes take (13 + 7) / 8 = 2 words,
    // so 16 bytes.
    void Resize(unsigned length) { words_.assign((length + 7) / 8, 0); }
    unsigned char* Data() { return reinterpret_cast<unsigned char*>(words_.data()); }
    const unsigned char* Data() const { return reinterpret_cast<const unsigned char*>(words_.data()); }

private:
    // Eight-byte elements give the buffer its alignment; a vector of bytes would not promise it.
    std::vector<std::uint64_t> words_;
};

// Copies the bytes instead of dereferencing a cast pointer, which would break the language's
// aliasing rules. T must be trivially copyable, and the caller must know that the field really
// holds a T.
template <class T>
T Read(const unsigned char* data)
{
    T value;
    std::memcpy(&value, data, sizeof value);
    return value;
}

template <class T>
void Write(unsigned char* data, T value)
{
    std::memcpy(data, &value, sizeof value);
}

const char* TypeName(unsigned type)
{
    switch (type) {
    case SQL_TEXT: return "CHAR";
    case SQL_VARYING: return "VARCHAR";
    case SQL_SHORT: return "SMALLINT";
    case SQL_LONG: return "INTEGER";
    case SQL_INT64: return "BIGINT";
    case SQL_FLOAT: return "FLOAT";
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return "DOUBLE PRECISION";
    case SQL_TIMESTAMP: return "TIMESTAMP";
    case SQL_TYPE_DATE: return "DATE";
    case SQL_TYPE_TIME: return "TIME";
    case SQL_BLOB: return "BLOB";
    case SQL_BOOLEAN: return "BOOLEAN";
    default: return "an unsupported type";
    }
}

bool IsScaledInteger(unsigned type)
{
    return type == SQL_SHORT || type == SQL_LONG || type == SQL_INT64;
}

// Returns the stored integer without applying the scale. Callers check the type first, since any
// type other than SMALLINT and INTEGER is read as eight bytes.
std::int64_t ReadScaled(const Column& column, const unsigned char* data)
{
    switch (column.Type) {
    case SQL_SHORT: return Read<std::int16_t>(data);
    case SQL_LONG: return Read<std::int32_t>(data);
    default: return Read<std::int64_t>(data);
    }
}

// The bounds apply to the stored integer, after scaling, and not to the value the user sees.
std::int64_t ScaledLimit(unsigned type, bool maximum)
{
    switch (type) {
    case SQL_SHORT: return maximum ? std::numeric_limits<std::int16_t>::max() : std::numeric_limits<std::int16_t>::min();
    case SQL_LONG: return maximum ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
    default: return maximum ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
}

// Long text is cut to 60 bytes so that a large value does not swamp the message.
std::string FormatValueForError(const SqlValue& value)
{
    if (const auto* text = std::get_if<std::string>(&value)) {
        return "'" + (text->size() > 60 ? text->substr(0, 60) + "..." : *text) + "'";
    }
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*integer);
    }
    if (const auto* number = std::get_if<double>(&value)) {
        return DoubleToText(*number);
    }
    if (const auto* dateTime = std::get_if<DateTime>(&value)) {
        return FormatDateTime("yyyy-mm-dd hh:nn:ss", *dateTime);
    }
    return "NULL";
}

// Builds messages such as "Parameter QTY: 'abc' cannot be converted to INTEGER", with the reason
// in parentheses when one is given. It does not return, so callers need no branch after it.
[[noreturn]] void ThrowBadParameter(const std::string& name, const Column& column, const SqlValue& value,
                                    const std::string& reason = {})
{
    throw DatabaseError("Parameter " + name + ": " + FormatValueForError(value) + " cannot be converted to " +
                        TypeName(column.Type) + (reason.empty() ? "" : " (" + reason + ")"));
}

// The value must not be null: std::get would throw std::bad_variant_access for it. WriteParameter
// keeps this rule by returning early for nulls. Milliseconds are kept here, while the error text
// above drops them.
std::string ValueAsText(const SqlValue& value)
{
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*integer);
    }
    if (const auto* number = std::get_if<double>(&value)) {
        return DoubleToText(*number);
    }
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", std::get<DateTime>(value));
}

// A DATE column takes only the day and a TIME column only the time of day; the other half of the
// value is dropped without an error.
void WriteTimestampParts(const Column& column, unsigned char* data, DateTime value)
{
    FirebirdTimestamp timestamp = DateTimeToFirebird(value);
    if (column.Type == SQL_TIMESTAMP) {
        ISC_TIMESTAMP stamp{timestamp.Date, timestamp.Time};
        Write(data, stamp);
    } else if (column.Type == SQL_TYPE_DATE) {
        Write<ISC_DATE>(data, timestamp.Date);
    } else {
        Write<ISC_TIME>(data, timestamp.Time);
    }
}

}  // namespace

// The Firebird side of a query. A set statement is what Prepared tests; the metadata, columns and
// buffers are filled by Prepare and belong to that statement.
struct TIBQuery::Impl {
    // NameAtPosition lists the parameter names in the order of the statement's placeholders, so a
    // name used twice stands there twice.
    PositionalStatement positional;
    Ref<Firebird::IStatement> statement;
    Ref<Firebird::IResultSet> cursor;
    Ref<Firebird::IMessageMetadata> inputMetadata;
    Ref<Firebird::IMessageMetadata> outputMetadata;
    unsigned statementType = 0;
    std::uint64_t rowsAffected = 0;
    std::vector<Column> inputColumns;
    std::vector<Column> outputColumns;
    MessageBuffer inputBuffer;
    MessageBuffer outputBuffer;
    // Kept for the row fetches, so that a long read does not make a status object per row.
    Status fetchStatus;
    // Whether outputBuffer holds a row that fields may read. It can be true without a cursor,
    // after a statement that returns its output directly.
    bool rowValid = false;

    // The index is checked here but not in FieldData or FieldIsNull, which trust the index given
    // to the field by Prepare.
    const Column& OutputColumn(unsigned index) const { return outputColumns.at(index); }
    const unsigned char* FieldData(unsigned index) const { return outputBuffer.Data() + outputColumns[index].Offset; }
    bool FieldIsNull(unsigned index) const
    {
        // Firebird marks a null with a nonzero indicator, usually -1; the value bytes then mean
        // nothing.
        return Read<std::int16_t>(outputBuffer.Data() + outputColumns[index].NullOffset) != 0;
    }
};

// ---------------------------------------------------------------------------------------
// Parameters: a value written into the input message in the parameter's declared type.

namespace {

// Stores the text as a new blob in the query's transaction and puts the blob's id into the
// message, since a blob parameter carries only the id. An empty text writes no segment but still
// creates a blob, so it is stored as empty and not as null.
void WriteBlob(TIBQuery& query, unsigned char* data, const std::string& text)
{
    Status status;
    ISC_QUAD id{};
    Firebird::ITransaction* transaction = query.Transaction()->Handle();
    Ref<Firebird::IBlob> blob(query.Database()->Attachment()->createBlob(&status, transaction, &id, 0, nullptr));
    status.Check();
    std::size_t written = 0;
    while (written < text.size()) {
        // A segment's length is a 16-bit number in Firebird, so long text goes in pieces: 70000
        // bytes are sent as 32768, 32768 and 4464.
        unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(text.size() - written, 32768));
        blob->putSegment(&status, chunk, text.data() + written);
        status.Check();
        written += chunk;
    }
    // A failed close is raised here, unlike in ReadBlobText, because the content may not have been
    // stored. The id is written only after this point, so the message does not name an unfinished
    // blob.
    blob->close(&status);
    if (!blob.Ended(status)) {
        status.Check();
    }
    Write(data, id);
}

// Converts one value to the declared type of its position and writes it at the column's offset.
// What cannot be converted or does not fit raises a DatabaseError naming the parameter, before the
// statement is run.
void WriteParameter(TIBQuery& query, const std::string& name, const Column& column, unsigned char* buffer,
                    const SqlValue& value)
{
    unsigned char* data = buffer + column.Offset;
    // The indicator is written for non-null values too, because the buffer is reused between
    // executions and may still hold -1 from the last one.
    Write<std::int16_t>(buffer + column.NullOffset, std::holds_alternative<std::monostate>(value) ? -1 : 0);
    // An SQL_NULL parameter, as in "? IS NULL", has no value bytes; the indicator says all there
    // is to say.
    if (std::holds_alternative<std::monostate>(value) || column.Type == SQL_NULL) {
        return;
    }
    switch (column.Type) {
    case SQL_TEXT:
    case SQL_VARYING: {
        std::string text = ValueAsText(value);
        // The limit counts bytes, so in UTF-8 a text with accented letters reaches it with fewer
        // characters. Too long a text is refused, not cut.
        if (text.size() > column.Length) {
            ThrowBadParameter(name, column, value,
                              "text of " + std::to_string(text.size()) + " bytes, at most " +
                                  std::to_string(column.Length) + " expected");
        }
        // A VARCHAR starts with its 16-bit byte count: "abc" is written as 3 and then the three
        // bytes.
        if (column.Type == SQL_VARYING) {
            Write<std::uint16_t>(data, static_cast<std::uint16_t>(text.size()));
            std::memcpy(data + 2, text.data(), text.size());
        } else {
            // A CHAR has no count, so its full width is filled first and the text laid over it.
            // This also wipes the longer value of an earlier execution.
            std::memset(data, column.CharSet == kOctetsCharSet ? 0 : ' ', column.Length);
            std::memcpy(data, text.data(), text.size());
        }
        return;
    }
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: {
        // The value is brought to the column's scale, so 12 for scale -2 is stored as 1200. A
        // DateTime matches none of the branches, leaves converted false and is refused.
        std::int64_t scaled = 0;
        bool converted = false;
        if (const auto* text = std::get_if<std::string>(&value)) {
            converted = TextToScaled(*text, column.Scale, scaled);
        } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
            converted = IntegerToScaled(*integer, column.Scale, scaled);
        } else if (const auto* number = std::get_if<double>(&value)) {
            converted = DoubleToScaled(*number, column.Scale, scaled);
        }
        // The range is checked after scaling: 400 at scale -2 becomes 40000, which is beyond the
        // 32767 of a SMALLINT. Without the check the casts below would store a different number.
        if (!converted || scaled < ScaledLimit(column.Type, false) || scaled > ScaledLimit(column.Type, true)) {
            ThrowBadParameter(name, column, value);
        }
        if (column.Type == SQL_SHORT) {
            Write(data, static_cast<std::int16_t>(scaled));
        } else if (column.Type == SQL_LONG) {
            Write(data, static_cast<std::int32_t>(scaled));
        } else {
            Write(data, scaled);
        }
        return;
    }
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
        double number = 0;
        if (const auto* text = std::get_if<std::string>(&value)) {
            if (!TextToDouble(*text, number)) {
                ThrowBadParameter(name, column, value);
            }
        } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
            number = static_cast<double>(*integer);
        } else if (const auto* real = std::get_if<double>(&value)) {
            number = *real;
        } else {
            ThrowBadParameter(name, column, value);
        }
        if (column.Type == SQL_FLOAT) {
            Write(data, static_cast<float>(number));
        } else {
            Write(data, number);
        }
        return;
    }
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME: {
        // Integers and floating point numbers are not taken as day counts here; only a DateTime or
        // a text that parses as one is accepted.
        DateTime dateTime;
        if (const auto* given = std::get_if<DateTime>(&value)) {
            dateTime = *given;
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            if (!TryParseDateTime(*text, dateTime)) {
                ThrowBadParameter(name, column, value, "expected yyyy-mm-dd hh:nn:ss or dd.mm.yyyy hh:nn:ss");
            }
        } else {
            ThrowBadParameter(name, column, value);
        }
        WriteTimestampParts(column, data, dateTime);
        return;
    }
    case SQL_BLOB:
        WriteBlob(query, data, ValueAsText(value));
        return;
    case SQL_BOOLEAN: {
        // Accepts TRUE and FALSE in either case, and 1 and 0 as text or integer. Other values are
        // refused instead of counting as true.
        std::string text = AsciiUpper(ValueAsText(value));
        bool flag = text == "TRUE" || text == "1";
        if (!flag && text != "FALSE" && text != "0") {
            ThrowBadParameter(name, column, value);
        }
        Write<unsigned char>(data, flag ? 1 : 0);
        return;
    }
    default:
        ThrowBadParameter(name, column, value);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TIBQuery

TIBQuery::TIBQuery() : impl_(std::make_unique<Impl>()) {}

// The order matters: the statement is freed while the query still has its database and
// transaction, and SetTransaction calls Unregister on the transaction, so an owned one must still
// exist at that point.
TIBQuery::~TIBQuery()
{
    ownedQueries_.clear();
    ReleaseStatement();
    SetTransaction(nullptr);
    SetDatabase(nullptr);
    // The owned transaction goes last; released while active, it commits.
    ownedTransaction_.reset();
}

// A prepared statement belongs to one attachment, so it is released before the change. The SQL
// text and the parameter values stay, and the next Prepare compiles the text on the new database.
void TIBQuery::SetDatabase(TIBDatabase* database)
{
    if (database_ == database) {
        return;
    }
    ReleaseStatement();
    if (database_ != nullptr) {
        database_->Unregister(this);
    }
    database_ = database;
    if (database_ != nullptr) {
        database_->Register(this);
    }
}

// Only the cursor is bound to the transaction. The prepared statement is kept, because Execute
// passes the transaction to Firebird anew on each run.
void TIBQuery::SetTransaction(TIBTransaction* transaction)
{
    if (transaction_ == transaction) {
        return;
    }
    ReleaseCursor();
    if (transaction_ != nullptr) {
        transaction_->Unregister(this);
    }
    transaction_ = transaction;
    if (transaction_ != nullptr) {
        transaction_->Register(this);
    }
}

void TIBQuery::OwnTransaction(std::unique_ptr<TIBTransaction> transaction)
{
    // Switching first lets the query unregister from a previously owned transaction before the
    // assignment below destroys it.
    SetTransaction(transaction.get());
    ownedTransaction_ = std::move(transaction);
}

// The queries are held by pointer, so the returned reference stays valid when the vector grows. It
// ends with this query's destructor.
TIBQuery& TIBQuery::Own(std::unique_ptr<TIBQuery> query)
{
    ownedQueries_.push_back(std::move(query));
    return *ownedQueries_.back();
}

// Replaces the text and starts with fresh parameters: values set earlier are lost, and references
// obtained from ParamByName no longer hold. Nothing is sent to the server until Prepare.
void TIBQuery::SetSQL(std::string_view sql)
{
    ReleaseStatement();
    sql_ = std::string(sql);
    impl_->positional = ToPositionalParameters(sql_);
    params_.clear();
    // One parameter is made per distinct name, in order of first use: positions A, B, A give the
    // parameters A and B. Positions without a name get none.
    for (const std::string& name : impl_->positional.NameAtPosition) {
        if (!name.empty() && std::none_of(params_.begin(), params_.end(),
                                          [&](const TParam& param) { return param.Name() == name; })) {
            params_.emplace_back(name);
        }
    }
}

// Only the requested name is upper-cased, so the parameter names must already be in upper case.
// Setting a value through the returned reference takes effect at the next Execute.
TParam& TIBQuery::ParamByName(std::string_view name)
{
    std::string wanted = AsciiUpper(name);
    for (TParam& param : params_) {
        if (param.Name() == wanted) {
            return param;
        }
    }
    throw DatabaseError("Parameter \"" + std::string(name) + "\" not found in the statement");
}

bool TIBQuery::Prepared() const
{
    return static_cast<bool>(impl_->statement);
}

// Does nothing when the statement is already prepared, so Execute can call it on each run and a
// repeated query is compiled once.
void TIBQuery::Prepare()
{
    if (Prepared()) {
        return;
    }
    if (database_ == nullptr) {
        throw DatabaseError("Query has no database");
    }
    if (transaction_ == nullptr) {
        throw DatabaseError("Query has no transaction");
    }
    if (sql_.find_first_not_of(" \t\r\n") == std::string::npos) {
        throw DatabaseError("Query has no SQL text");
    }
    Firebird::IAttachment* attachment = database_->Attachment();
    Firebird::ITransaction* transaction = transaction_->Handle();
    Status status;
    // The new statement is held locally until the status is checked, so a failed prepare leaves
    // the query unprepared. The flag asks the server to send the metadata along with the prepare.
    Ref<Firebird::IStatement> statement(attachment->prepare(&status, transaction, 0, impl_->positional.Sql.c_str(),
                                                            SQL_DIALECT_V6,
                                                            Firebird::IStatement::PREPARE_PREFETCH_METADATA));
    status.Check();
    impl_->statement = std::move(statement);
    // Prepared looks only at the statement pointer, so a failure while describing must release it;
    // otherwise the next call would return early with incomplete columns and buffers.
    try {
        impl_->statementType = impl_->statement->getType(&status);
        status.Check();
        impl_->inputMetadata = Ref<Firebird::IMessageMetadata>(impl_->statement->getInputMetadata(&status));
        status.Check();
        impl_->outputMetadata = Ref<Firebird::IMessageMetadata>(impl_->statement->getOutputMetadata(&status));
        status.Check();
        impl_->inputColumns = DescribeColumns(impl_->inputMetadata.Get());
        impl_->outputColumns = DescribeColumns(impl_->outputMetadata.Get());
        // Execute uses one index for both the names and the input columns, so the two counts must
        // agree.
        if (impl_->inputColumns.size() != impl_->positional.NameAtPosition.size()) {
            throw DatabaseError("The statement has " + std::to_string(impl_->inputColumns.size()) +
                                " parameters, but its text names " +
                                std::to_string(impl_->positional.NameAtPosition.size()));
        }
        impl_->inputBuffer.Resize(impl_->inputMetadata->getMessageLength(&status));
        impl_->outputBuffer.Resize(impl_->outputMetadata->getMessageLength(&status));
        status.Check();
    } catch (...) {
        ReleaseStatement();
        throw;
    }
    // Each field keeps its position and reads through this query, so the order here must match
    // outputColumns.
    fields_.clear();
    for (unsigned i = 0; i < impl_->outputColumns.size(); ++i) {
        fields_.emplace_back(*this, i, impl_->outputColumns[i].Name);
    }
}

// Lists the origin of each text column that is not in NONE or OCTETS. Expressions appear with
// empty names, and a column selected twice appears twice.
std::vector<TIBQuery::TextOrigin> TIBQuery::DeclaredTextOrigins() const
{
    if (!Prepared()) {
        throw DatabaseError("Query is not prepared");
    }
    std::vector<TextOrigin> origins;
    for (const Column& column : impl_->outputColumns) {
        if (IsText(column) && !IsStoredBytes(column)) {
            origins.push_back({column.Relation, column.Field});
        }
    }
    return origins;
}

bool TIBQuery::IsSelect() const
{
    if (!Prepared()) {
        throw DatabaseError("Query is not prepared");
    }
    return impl_->statementType == isc_info_sql_stmt_select || impl_->statementType == isc_info_sql_stmt_select_for_upd;
}

std::uint64_t TIBQuery::RowsAffected() const
{
    return impl_->rowsAffected;
}

// Runs the statement with the current parameter values. A select goes through a cursor; anything
// else is executed at once and may leave a single output row.
void TIBQuery::Execute(bool wantRows)
{
    // Ends the previous run first, which also sets eof_ and clears rowValid, so a failure below
    // does not leave the old row readable.
    Close();
    Prepare();
    impl_->rowsAffected = 0;
    Firebird::ITransaction* transaction = transaction_->Handle();
    const auto& names = impl_->positional.NameAtPosition;
    for (std::size_t i = 0; i < names.size(); ++i) {
        static const SqlValue kNull;
        // A position without a name is sent as null. A name used at several positions is converted
        // separately for each, as the declared types may differ.
        const SqlValue& value = names[i].empty() ? kNull : ParamByName(names[i]).Value();
        WriteParameter(*this, names[i], impl_->inputColumns[i], impl_->inputBuffer.Data(), value);
    }
    Status status;
    if (IsSelect()) {
        Ref<Firebird::IResultSet> cursor(impl_->statement->openCursor(
            &status, transaction, impl_->inputMetadata.Get(), impl_->inputBuffer.Data(),
            impl_->outputMetadata.Get(), 0));
        status.Check();
        impl_->cursor = std::move(cursor);
        // ExecSQL on a select opens the cursor but fetches nothing: there is no current row, and
        // the affected count stays 0.
        if (!wantRows) {
            ReleaseCursor();
            return;
        }
        // Fetching the first row here means that after Open the caller can test for the end and
        // read fields before calling Next.
        Next();
        return;
    }
    // Output without a cursor comes from statements such as INSERT ... RETURNING. Execution itself
    // fills the output buffer, and a null pointer is passed when there are no columns.
    bool hasOutput = !impl_->outputColumns.empty();
    Firebird::ITransaction* result = impl_->statement->execute(
        &status, transaction, impl_->inputMetadata.Get(), impl_->inputBuffer.Data(),
        hasOutput ? impl_->outputMetadata.Get() : nullptr, hasOutput ? impl_->outputBuffer.Data() : nullptr);
    status.Check();
    (void)result;
    impl_->rowsAffected = impl_->statement->getAffectedRecords(&status);
    status.Check();
    // The returned row counts as current until Next, which finds no cursor and reports the end.
    impl_->rowValid = hasOutput;
    eof_ = !hasOutput;
}

void TIBQuery::Open()
{
    Execute(true);
}

void TIBQuery::ExecSQL()
{
    Execute(false);
}

// Moves to the next row by overwriting the output buffer, so text views taken from the previous
// row must not be used afterwards.
void TIBQuery::Next()
{
    if (!impl_->cursor) {
        impl_->rowValid = false;
        eof_ = true;
        return;
    }
    Status& status = impl_->fetchStatus;
    // The status object is reused, so what an earlier fetch left in it is cleared first.
    status.Get()->init();
    int result = impl_->cursor->fetchNext(&status, impl_->outputBuffer.Data());
    status.Check();
    impl_->rowValid = result == Firebird::IStatus::RESULT_OK;
    eof_ = !impl_->rowValid;
    // The cursor is closed as soon as the rows run out, without waiting for Close. Calling Next
    // again is harmless and stays at the end.
    if (eof_) {
        ReleaseCursor();
        eof_ = true;
    }
}

// Keeps the prepared statement, the fields and the parameters, so the query can be opened again
// without compiling.
void TIBQuery::Close()
{
    ReleaseCursor();
    impl_->rowValid = false;
    eof_ = true;
}

// False for a select once it has been read to its end, because Next releases the cursor and clears
// the row there.
bool TIBQuery::Active() const
{
    return impl_->cursor || impl_->rowValid;
}

// Fields exist only once the statement is prepared. With two columns of the same name the first is
// returned, and the reference ends when the statement is released.
const TField& TIBQuery::FieldByName(std::string_view name) const
{
    std::string wanted = AsciiUpper(name);
    for (const TField& field : fields_) {
        if (AsciiUpper(field.FieldName()) == wanted) {
            return field;
        }
    }
    throw DatabaseError("Field \"" + std::string(name) + "\" not found in the query's columns");
}

// Runs in the destructor and may not throw, so a failed close is not reported. It leaves rowValid
// and eof_ alone; callers that end the row set them themselves.
void TIBQuery::ReleaseCursor() noexcept
{
    if (impl_->cursor) {
        Status status;
        impl_->cursor->close(&status);
        // A cursor whose close failed is released all the same: nothing reads it again.
        if (!impl_->cursor.Ended(status)) {
            impl_->cursor.Reset();
        }
    }
}

// The cursor goes before the statement it came from. Clearing fields_ invalidates references from
// FieldByName. Calling this on an unprepared query is allowed and merely resets the state.
void TIBQuery::ReleaseStatement() noexcept
{
    ReleaseCursor();
    impl_->rowValid = false;
    eof_ = true;
    impl_->inputMetadata.Reset();
    impl_->outputMetadata.Reset();
    if (impl_->statement) {
        Status status;
        impl_->statement->free(&status);
        // A statement whose free failed is released all the same.
        if (!impl_->statement.Ended(status)) {
            impl_->statement.Reset();
        }
    }
    fields_.clear();
}

void TIBQuery::CheckRow(const char* action) const
{
    if (!impl_->rowValid) {
        throw DatabaseError(std::string(action) + ": the query has no current row");
    }
}

// ---------------------------------------------------------------------------------------
// TField

namespace {

// Opens the blob named by the id in the row and joins its segments. The text is not cached, so
// reading the same field twice fetches it twice.
std::string ReadBlobText(const TIBQuery& query, const unsigned char* data)
{
    ISC_QUAD id = Read<ISC_QUAD>(data);
    Status status;
    Ref<Firebird::IBlob> blob(
        query.Database()->Attachment()->openBlob(&status, query.Transaction()->Handle(), &id, 0, nullptr));
    status.Check();
    std::string text;
    char segment[32768];
    for (;;) {
        unsigned length = 0;
        int result = blob->getSegment(&status, sizeof segment, segment, &length);
        status.Check();
        // Only the end of the data stops the loop. A segment longer than the buffer arrives in
        // pieces, and its partial results are appended like the rest.
        if (result == Firebird::IStatus::RESULT_NO_DATA) {
            break;
        }
        text.append(segment, length);
    }
    // The text is whole: a close that fails loses nothing, and the holder releases the blob.
    blob->close(&status);
    blob.Ended(status);
    return text;
}

// Firebird's numbers of its sets in UTF-8 and the most bytes a character takes in each.
constexpr unsigned kUnicodeFssCharSet = 3;
constexpr unsigned kUtf8CharSet = 4;

// A CHAR value as its column declares it: in UTF-8 the server pads the value with blanks to the
// most bytes its characters could take, so the blanks beyond its declared characters go.
std::string_view CharText(const Column& column, std::string_view text)
{
    const unsigned bytesPerCharacter =
        column.CharSet == kUtf8CharSet ? 4 : column.CharSet == kUnicodeFssCharSet ? 3 : 1;
    if (bytesPerCharacter == 1) {
        return text;
    }
    // A CHAR(5) in UTF-8 has Length 20, so 5 characters are declared. "abc" arrives with 17
    // blanks, 20 characters in all; 15 blanks are removed and "abc" keeps the two that belong to
    // it.
    const std::size_t declared = column.Length / bytesPerCharacter;
    // Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx.
    std::size_t characters = static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
    while (characters > declared && text.ends_with(' ')) {
        text.remove_suffix(1);
        --characters;
    }
    return text;
}

}  // namespace

// The value readings call this first, so it is also their check for a current row: without one it
// raises and the stale buffer is not read.
bool TField::IsNull() const
{
    const auto& impl = query_->Internals();
    if (!impl.rowValid) {
        throw DatabaseError("Field " + name_ + ": the query has no current row");
    }
    return impl.FieldIsNull(index_);
}

// Gives a view straight into the row buffer for CHAR and VARCHAR, without copying. No value means
// that the type has to be rendered by RenderText. The caller must have ruled out null.
std::optional<std::string_view> TField::TextInRow() const
{
    const auto& impl = query_->Internals();
    const Column& column = impl.OutputColumn(index_);
    const unsigned char* data = impl.FieldData(index_);
    switch (column.Type) {
    case SQL_TEXT: return CharText(column, std::string_view(reinterpret_cast<const char*>(data), column.Length));
    case SQL_VARYING: return std::string_view(reinterpret_cast<const char*>(data + 2), Read<std::uint16_t>(data));
    default: return std::nullopt;
    }
}

// Writes the text of the types that TextInRow does not cover. Dates come out day first, while
// ValueAsText sends them year first.
void TField::RenderText(std::string& text) const
{
    const auto& impl = query_->Internals();
    const Column& column = impl.OutputColumn(index_);
    const unsigned char* data = impl.FieldData(index_);
    switch (column.Type) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: AssignScaledText(text, ReadScaled(column, data), column.Scale); return;
    case SQL_FLOAT: text = DoubleToText(Read<float>(data)); return;
    case SQL_DOUBLE:
    case SQL_D_FLOAT: text = DoubleToText(Read<double>(data)); return;
    case SQL_TIMESTAMP: text = FormatDateTime("dd.mm.yyyy hh:nn:ss", AsDateTime()); return;
    case SQL_TYPE_DATE: text = FormatDateTime("dd.mm.yyyy", AsDateTime()); return;
    case SQL_TYPE_TIME: text = FormatDateTime("hh:nn:ss", AsDateTime()); return;
    case SQL_BLOB: text = ReadBlobText(*query_, data); return;
    case SQL_BOOLEAN: text = Read<unsigned char>(data) != 0 ? "True" : "False"; return;
    default: throw DatabaseError("Field " + name_ + " has a type that cannot be read as text");
    }
}

// A null reads as empty text, so a caller that must tell the two apart asks IsNull.
std::string TField::AsString() const
{
    if (IsNull()) {
        return {};
    }
    if (const std::optional<std::string_view> text = TextInRow()) {
        return std::string(*text);
    }
    std::string text;
    RenderText(text);
    return text;
}

// The view points either into the row or into the caller's buffer, depending on the column type.
// It holds only until the next fetch and while the buffer is left unchanged.
std::string_view TField::AsStringView(std::string& buffer) const
{
    if (IsNull()) {
        return {};
    }
    if (const std::optional<std::string_view> text = TextInRow()) {
        return *text;
    }
    RenderText(buffer);
    return buffer;
}

// Firebird sends NONE and OCTETS text unconverted, so such bytes are taken to be in the database's
// StoredBytesCharacterSet and converted through UTF-8 to the connection's set. Other columns come
// back as they are.
std::string_view TField::AsConnectionTextView(std::string& buffer) const
{
    const std::string_view text = AsStringView(buffer);
    if (!IsStoredBytes(query_->Internals().OutputColumn(index_))) {
        return text;
    }
    const TIBDatabase& database = *query_->Database();
    const std::string from = database.StoredBytesCharacterSet();
    const std::string to = database.CharacterSet();
    if (EqualsIgnoringAsciiCase(from, to)) {
        return text;
    }
    // The result is built apart from buffer, because for a blob the text being converted is itself
    // a view into buffer.
    std::string converted = FromUtf8(ToWellFormedUtf8(text, from), to);
    buffer.swap(converted);
    return buffer;
}

// True for whole numbers and for decimals stored as scaled integers, false for floating point
// columns.
bool TField::IsExactNumber() const
{
    return IsScaledInteger(query_->Internals().OutputColumn(index_).Type);
}

std::int64_t TField::AsInt64() const
{
    if (IsNull()) {
        return 0;
    }
    const auto& impl = query_->Internals();
    const Column& column = impl.OutputColumn(index_);
    const unsigned char* data = impl.FieldData(index_);
    std::int64_t value = 0;
    bool converted = false;
    if (IsScaledInteger(column.Type)) {
        // The negated scale undoes the stored one: 1200 at scale -2 reads as 12.
        converted = IntegerToScaled(ReadScaled(column, data), -column.Scale, value);
    } else if (column.Type == SQL_FLOAT || column.Type == SQL_DOUBLE || column.Type == SQL_D_FLOAT) {
        converted = DoubleToScaled(AsDouble(), 0, value);
    } else if (column.Type == SQL_BOOLEAN) {
        value = Read<unsigned char>(data) != 0 ? 1 : 0;
        converted = true;
    } else {
        // Other types go through their text. Its failure gets a message of its own, and the shared
        // one below is left for numbers out of range.
        std::string text = AsString();
        converted = TextToInt64(text, value);
        if (!converted) {
            throw DatabaseError("Field " + name_ + ": '" + text + "' is not a valid integer value");
        }
    }
    if (!converted) {
        throw DatabaseError("Field " + name_ + ": value " + AsString() + " does not fit a 64-bit integer");
    }
    return value;
}

std::int32_t TField::AsInteger() const
{
    std::int64_t value = AsInt64();
    // Checked before the cast, which would otherwise turn a large value into an unrelated number.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        throw DatabaseError("Field " + name_ + ": value " + std::to_string(value) + " does not fit a 32-bit integer");
    }
    return static_cast<std::int32_t>(value);
}

// Null reads as 0, and dates and times as the day count of their DateTime. Types without a case of
// their own are parsed from their text.
double TField::AsDouble() const
{
    if (IsNull()) {
        return 0;
    }
    const auto& impl = query_->Internals();
    const Column& column = impl.OutputColumn(index_);
    const unsigned char* data = impl.FieldData(index_);
    switch (column.Type) {
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: return ScaledToDouble(ReadScaled(column, data), column.Scale);
    case SQL_FLOAT: return Read<float>(data);
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return Read<double>(data);
    case SQL_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME: return AsDateTime().Days;
    default: {
        std::string text = AsString();
        double value = 0;
        if (!TextToDouble(text, value)) {
            throw DatabaseError("Field " + name_ + ": '" + text + "' is not a valid floating point value");
        }
        return value;
    }
    }
}

DateTime TField::AsDateTime() const
{
    if (IsNull()) {
        return DateTime{};
    }
    const auto& impl = query_->Internals();
    const Column& column = impl.OutputColumn(index_);
    const unsigned char* data = impl.FieldData(index_);
    switch (column.Type) {
    case SQL_TIMESTAMP: {
        ISC_TIMESTAMP stamp = Read<ISC_TIMESTAMP>(data);
        return FirebirdToDateTime(stamp.timestamp_date, stamp.timestamp_time);
    }
    // A DATE gets time 0, and a TIME below is placed on FirebirdDayZero, so both become full
    // DateTime values.
    case SQL_TYPE_DATE: return FirebirdToDateTime(Read<ISC_DATE>(data), 0);
    case SQL_TYPE_TIME: return FirebirdToDateTime(FirebirdDayZero, Read<ISC_TIME>(data));
    case SQL_TEXT:
    case SQL_VARYING:
    case SQL_BLOB: {
        std::string text = AsString();
        DateTime value;
        // The padding of a CHAR is cut off before parsing. For a text of blanks alone,
        // find_last_not_of gives npos, and adding 1 wraps to 0, so an empty text is parsed.
        if (!TryParseDateTime(std::string_view(text).substr(0, text.find_last_not_of(' ') + 1), value)) {
            throw DatabaseError("Field " + name_ + ": '" + text + "' is not a valid date and time");
        }
        return value;
    }
    default: throw DatabaseError("Field " + name_ + " has a type that cannot be read as a date and time");
    }
}

}  // namespace korvantis
