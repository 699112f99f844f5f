#pragma once

// The database layer: a connection, a transaction and a query over the Firebird client,
// under the names and with the behaviours the engine relies on.

#include "platform/DatabaseError.h"
#include "platform/DateTime.h"
#include "platform/FirebirdRef.h"
#include "platform/StopRequest.h"
#include "platform/Text.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace Firebird {
class IAttachment;
class ITransaction;
}  // namespace Firebird

namespace korvantis {

class TIBTransaction;
class TIBQuery;

// A connection to one database. It connects on the first statement that needs it.
class TIBDatabase {
public:
    // Defined with the layer: the holders give their interfaces back where the API is known.
    TIBDatabase();
    ~TIBDatabase();
    TIBDatabase(const TIBDatabase&) = delete;
    TIBDatabase& operator=(const TIBDatabase&) = delete;

    // A file path (embedded engine), an alias or "host[/port]:path"; passed on as it is.
    std::string DatabaseName;
    // "name=value" lines: user_name, password, sql_role_name, lc_ctype.
    std::vector<std::string> Params;
    // Never asks anybody for credentials; kept for the hosts that set it.
    bool LoginPrompt = false;
    // The longest wait for a server to accept the connection (whole seconds, at least 1).
    std::chrono::seconds ConnectTimeout{30};

    void SetParamsText(std::string_view text) { Params = SplitLines(text); }
    // The value of a "name=value" line of Params, name without regard to case; "" if absent.
    std::string ParamValue(std::string_view name) const;
    // The connection's character set (lc_ctype), "NONE" when not given.
    std::string CharacterSet() const;

    // The database's own default character set, in which its text columns keep what they are
    // given ("NONE" where it has none, or one this layer does not know); read once a connection.
    const std::string& StorageCharacterSet();
    // A text of the connection's set with each character the database's own set cannot keep
    // replaced by "?" (see StorableText in platform/CodePage.h), for a column that must take it
    // whatever it holds.
    std::string StorableText(std::string_view text);

    // A connection to the same database in lc_ctype UTF8, for reading text that may hold
    // characters this connection's set lacks: a column of any declared character set arrives
    // whole. This connection itself when its set is UTF8; otherwise one made on first use, with
    // this one's settings as they are when it connects, and closed with it. Columns of NONE and
    // OCTETS arrive on it as they are stored, and are taken in this connection's set
    // (TField::AsConnectionTextView).
    TIBDatabase& UnicodeConnection();
    // The connection on which the text of a select arrives whole: this one when each of its text
    // columns reads a table or view column declared in this connection's set (or NONE, OCTETS),
    // otherwise (a wider set, an expression) the UnicodeConnection. Prepares the statement here
    // to tell, and raises its error.
    TIBDatabase& ReadingConnectionFor(const std::string& selectSql);
    // The set in which the bytes of NONE and OCTETS columns are taken: the connection's own, or,
    // for a UnicodeConnection, that of the connection it reads for.
    std::string StoredBytesCharacterSet() const;

    // Connects. From then on a stop request (RequestStop) cancels the statement in flight on
    // this connection, which then fails with StoppedError.
    void Open();
    // Ends the transactions still active on this connection (with a commit), then disconnects.
    void Close();
    bool Connected() const { return static_cast<bool>(attachment_); }

    // A query kept prepared on this connection for a statement whose text never changes, made
    // on first use and freed with the connection. It has no transaction of its own: the
    // caller sets one for each run and clears it after. A closed connection prepares it again.
    TIBQuery& KeptQuery(const std::string& sql);

    // Layer internals: the attachment (connecting first) and the bookkeeping of users.
    Firebird::IAttachment* Attachment();
    void Register(TIBTransaction* transaction);
    void Unregister(TIBTransaction* transaction);
    void Register(TIBQuery* query);
    void Unregister(TIBQuery* query);

private:
    firebird::Ref<Firebird::IAttachment> attachment_;
    std::string storageCharacterSet_;
    std::unique_ptr<TIBDatabase> unicodeConnection_;
    // Set on a UnicodeConnection: the set of the connection it reads for.
    std::string storedBytesCharacterSet_;
    // While connected, a stop request cancels the statement the server runs for it.
    std::unique_ptr<TStopListener> stopListener_;
    std::vector<TIBTransaction*> transactions_;
    std::vector<TIBQuery*> queries_;
    std::vector<std::unique_ptr<TIBQuery>> keptQueries_;
};

// A transaction on its default database. Started by the first statement that needs it;
// a transaction still active when it is destroyed is committed.
class TIBTransaction {
public:
    TIBTransaction();
    ~TIBTransaction();
    TIBTransaction(const TIBTransaction&) = delete;
    TIBTransaction& operator=(const TIBTransaction&) = delete;

    void SetDefaultDatabase(TIBDatabase* database);
    TIBDatabase* DefaultDatabase() const { return database_; }

    // Lines such as "read_committed", "rec_version", "nowait".
    std::vector<std::string> Params;
    void SetParamsText(std::string_view text) { Params = SplitLines(text); }

    void StartTransaction();
    void Commit();
    void Rollback();
    bool InTransaction() const { return static_cast<bool>(handle_); }

    // Layer internals: the handle (starting the transaction first) and the queries on it.
    Firebird::ITransaction* Handle();
    void Register(TIBQuery* query);
    void Unregister(TIBQuery* query);
    void DatabaseClosing();

private:
    void End(bool commit);

    TIBDatabase* database_ = nullptr;
    firebird::Ref<Firebird::ITransaction> handle_;
    std::vector<TIBQuery*> queries_;
};

// Rolls back, when the scope ends, a transaction still active: work that an error (of any
// kind) took out of its scope before the one commit is undone, never committed on release.
class TTransactionGuard {
public:
    explicit TTransactionGuard(TIBTransaction& transaction) : transaction_(transaction) {}
    ~TTransactionGuard();
    TTransactionGuard(const TTransactionGuard&) = delete;
    TTransactionGuard& operator=(const TTransactionGuard&) = delete;

private:
    TIBTransaction& transaction_;
};

// A value given to a statement parameter, converted to the parameter's declared type.
using SqlValue = std::variant<std::monostate, std::string, std::int64_t, double, DateTime>;

class TParam {
public:
    explicit TParam(std::string name) : name_(std::move(name)) {}
    const std::string& Name() const { return name_; }

    void SetString(std::string value) { value_ = std::move(value); }
    void SetInteger(std::int32_t value) { value_ = std::int64_t{value}; }
    void SetInt64(std::int64_t value) { value_ = value; }
    void SetDouble(double value) { value_ = value; }
    void SetDateTime(DateTime value) { value_ = value; }
    void Clear() { value_ = std::monostate{}; }
    bool IsNull() const { return std::holds_alternative<std::monostate>(value_); }
    const SqlValue& Value() const { return value_; }

private:
    std::string name_;
    SqlValue value_;
};

class TIBQuery;

// One column of the current row, read in the form the caller asks for.
class TField {
public:
    TField(const TIBQuery& query, unsigned index, std::string name)
        : query_(&query), index_(index), name_(std::move(name)) {}
    const std::string& FieldName() const { return name_; }

    bool IsNull() const;
    // NUMERIC/DECIMAL as plain digits with their scale ("1234.50"); a double as the shortest
    // text that reads back the same, without an exponent; a timestamp as "dd.mm.yyyy hh:nn:ss".
    std::string AsString() const;
    // The same text as AsString without a copy where it can: a view into the current row for
    // CHAR and VARCHAR (valid until the next fetch), otherwise of the text rendered into buffer.
    std::string_view AsStringView(std::string& buffer) const;
    // The text as AsStringView gives it, in the connection's character set also for a column of
    // NONE or OCTETS, whose stored bytes are taken in the connection's StoredBytesCharacterSet
    // (on a UnicodeConnection converted into UTF-8, a character or byte it cannot take as "?").
    std::string_view AsConnectionTextView(std::string& buffer) const;
    // True for SMALLINT, INTEGER, BIGINT and NUMERIC/DECIMAL columns, whose text is always
    // plain decimal digits: an optional minus, digits, and a point before the scale's digits.
    bool IsExactNumber() const;
    std::int32_t AsInteger() const;
    std::int64_t AsInt64() const;
    double AsDouble() const;
    DateTime AsDateTime() const;

private:
    // The text of a CHAR or VARCHAR column as it stands in the row; none for other types.
    std::optional<std::string_view> TextInRow() const;
    // The text of a column of any other type (not null), in place of what `text` held.
    void RenderText(std::string& text) const;

    const TIBQuery* query_;
    unsigned index_;
    std::string name_;
};

// A statement with named parameters ":name" and forward-only reading of its rows.
class TIBQuery {
public:
    TIBQuery();
    ~TIBQuery();
    TIBQuery(const TIBQuery&) = delete;
    TIBQuery& operator=(const TIBQuery&) = delete;

    void SetDatabase(TIBDatabase* database);
    TIBDatabase* Database() const { return database_; }
    void SetTransaction(TIBTransaction* transaction);
    TIBTransaction* Transaction() const { return transaction_; }
    // Makes this query the owner of a transaction (freed with the query, after its statement).
    void OwnTransaction(std::unique_ptr<TIBTransaction> transaction);
    // Makes this query the owner of another query (freed with it, before anything else).
    TIBQuery& Own(std::unique_ptr<TIBQuery> query);

    // Set by the engine as its hosts set them; the layer reads every cursor forward only and
    // leaves the rows per round trip to the client library, so neither changes what it does.
    int BufferChunks = 1000;
    bool UniDirectional = false;

    // Setting the text closes the query and forgets its prepared statement and parameters.
    void SetSQL(std::string_view sql);
    const std::string& SQL() const { return sql_; }

    TParam& ParamByName(std::string_view name);
    void Prepare();
    bool Prepared() const;
    // Whether the prepared statement is a select (its type as the server prepared it), the
    // one kind of statement that reads and runs nothing else.
    bool IsSelect() const;
    // The table and view columns that the prepared statement's text columns of a declared set
    // (not NONE or OCTETS) read, in their order; an empty relation for one that reads none.
    struct TextOrigin {
        std::string Relation;
        std::string Field;
    };
    std::vector<TextOrigin> DeclaredTextOrigins() const;

    // Opens the rows of a select (and of any statement with output columns).
    void Open();
    // Runs a statement; output columns of a single-row statement become the current row.
    void ExecSQL();
    // The rows the last statement run by ExecSQL inserted, updated or deleted.
    std::uint64_t RowsAffected() const;
    void Close();
    bool Active() const;
    bool Eof() const { return eof_; }
    void Next();
    const TField& FieldByName(std::string_view name) const;
    const std::vector<TField>& Fields() const { return fields_; }

    // Layer internals.
    void ReleaseCursor() noexcept;
    void ReleaseStatement() noexcept;
    struct Impl;
    const Impl& Internals() const { return *impl_; }

private:
    void Execute(bool wantRows);
    void CheckRow(const char* action) const;

    TIBDatabase* database_ = nullptr;
    TIBTransaction* transaction_ = nullptr;
    std::vector<std::unique_ptr<TIBQuery>> ownedQueries_;
    std::unique_ptr<TIBTransaction> ownedTransaction_;
    std::string sql_;
    std::vector<TParam> params_;
    std::vector<TField> fields_;
    bool eof_ = true;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvantis
