#include "platform/Database.h"

#include "platform/CodePage.h"
#include "platform/FirebirdApi.h"
#include "platform/SqlConversions.h"
#include "platform/SqlParameters.h"
#include "platform/StopRequest.h"
#include "platform/Text.h"

#include <ibase.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>

namespace korvantis {

using firebird::Ref;
using firebird::Status;

namespace {

// Reports a failure that a destructor must swallow.
void ReportSwallowed(const char* what, const std::exception& error) noexcept
{
    // Writing to the stream can itself throw when its exceptions are switched on, and leaving a
    // noexcept function that way would end the process.
    try {
        std::cerr << what << ": " << error.what() << std::endl;
    } catch (...) {
    }
}

// Compares pointers without following them, so the item may be half destroyed; an item not in the
// list changes nothing.
template <class T>
void Remove(std::vector<T*>& list, T* item)
{
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

struct ParameterLine {
    std::string Name;
    std::string Value;
};

// Splits at the first "=" only and trims just the name: "password = a=b" gives the name PASSWORD
// and the value " a=b", with its leading space kept. A line without "=" becomes a name with an
// empty value.
ParameterLine SplitParameterLine(std::string_view line)
{
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return {AsciiUpper(Trim(line)), {}};
    }
    return {AsciiUpper(Trim(line.substr(0, equals))), std::string(line.substr(equals + 1))};
}

// Cancels what the server runs for the attachment, if anything; called on the stopping thread.
void CancelOperation(Firebird::IAttachment* attachment) noexcept
{
    try {
        Status status;
        // Nothing in flight is reported as an error, and is none.
        attachment->cancelOperation(&status, fb_cancel_raise);
    } catch (...) {
    }
}

// Sets up a query, and the transaction it runs in, to read the database without writing.
void ReadOnly(TIBTransaction& transaction, TIBQuery& query, TIBDatabase* database)
{
    if (transaction.DefaultDatabase() != database) {
        transaction.SetParamsText("read\nread_committed\nrec_version\nnowait");
        transaction.SetDefaultDatabase(database);
    }
    query.SetDatabase(database);
    query.SetTransaction(&transaction);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TIBDatabase

TIBDatabase::TIBDatabase() = default;

TIBDatabase::~TIBDatabase()
{
    // Kept queries are owned here but point back to this database, so they go while its lists and
    // attachment still exist.
    keptQueries_.clear();
    try {
        Close();
    } catch (const std::exception& error) {
        ReportSwallowed("Closing the database connection failed", error);
    }
    // SetDefaultDatabase calls back into Unregister, which shrinks transactions_, so the loop
    // walks a copy. The same pattern guards the other loops over registered objects.
    for (TIBTransaction* transaction : std::vector<TIBTransaction*>(transactions_)) {
        transaction->SetDefaultDatabase(nullptr);
    }
    for (TIBQuery* query : std::vector<TIBQuery*>(queries_)) {
        query->SetDatabase(nullptr);
    }
}

// The first matching line wins when a name is repeated. The stored names are trimmed, the name
// asked for is not.
std::string TIBDatabase::ParamValue(std::string_view name) const
{
    std::string wanted = AsciiUpper(name);
    for (const std::string& line : Params) {
        ParameterLine parameter = SplitParameterLine(line);
        if (parameter.Name == wanted) {
            return parameter.Value;
        }
    }
    return {};
}

std::string TIBDatabase::CharacterSet() const
{
    std::string characterSet(Trim(ParamValue("lc_ctype")));
    return characterSet.empty() ? "NONE" : characterSet;
}

const std::string& TIBDatabase::StorageCharacterSet()
{
    // Forgotten when the connection closes, so read again for the next one.
    if (storageCharacterSet_.empty()) {
        TIBTransaction transaction;
        TIBQuery query;
        ReadOnly(transaction, query, this);
        query.SetSQL("select RDB$CHARACTER_SET_NAME as CHARACTER_SET from RDB$DATABASE");
        query.Open();
        const std::string name(Trim(query.FieldByName("CHARACTER_SET").AsString()));
        query.Close();
        transaction.Commit();
        storageCharacterSet_ = IsKnownCharacterSet(name) ? name : "NONE";
    }
    return storageCharacterSet_;
}

std::string TIBDatabase::StorableText(std::string_view text)
{
    return korvantis::StorableText(text, CharacterSet(), StorageCharacterSet());
}

TIBDatabase& TIBDatabase::UnicodeConnection()
{
    if (EqualsIgnoringAsciiCase(CharacterSet(), "UTF8")) {
        return *this;
    }
    if (!unicodeConnection_) {
        unicodeConnection_ = std::make_unique<TIBDatabase>();
    }
    TIBDatabase& unicode = *unicodeConnection_;
    if (!unicode.Connected()) {
        unicode.DatabaseName = DatabaseName;
        unicode.Params.clear();
        for (const std::string& line : Params) {
            if (SplitParameterLine(line).Name != "LC_CTYPE") {
                unicode.Params.push_back(line);
            }
        }
        unicode.Params.push_back("lc_ctype=UTF8");
        unicode.ConnectTimeout = ConnectTimeout;
        unicode.storedBytesCharacterSet_ = CharacterSet();
    }
    return unicode;
}

TIBDatabase& TIBDatabase::ReadingConnectionFor(const std::string& selectSql)
{
    if (EqualsIgnoringAsciiCase(CharacterSet(), "UTF8")) {
        return *this;
    }
    TIBTransaction transaction;
    TIBQuery statement;
    ReadOnly(transaction, statement, this);
    statement.SetSQL(selectSql);
    statement.Prepare();
    TIBQuery declared;
    ReadOnly(transaction, declared, this);
    declared.SetSQL(
        "select trim(s.RDB$CHARACTER_SET_NAME) as CHARACTER_SET from RDB$RELATION_FIELDS r "
        "join RDB$FIELDS f on f.RDB$FIELD_NAME = r.RDB$FIELD_SOURCE "
        "join RDB$CHARACTER_SETS s on s.RDB$CHARACTER_SET_ID = f.RDB$CHARACTER_SET_ID "
        "where r.RDB$RELATION_NAME = :relation and r.RDB$FIELD_NAME = :field");
    bool fits = true;
    for (const TIBQuery::TextOrigin& origin : statement.DeclaredTextOrigins()) {
        if (origin.Relation.empty()) {
            fits = false;
            break;
        }
        declared.ParamByName("relation").SetString(origin.Relation);
        declared.ParamByName("field").SetString(origin.Field);
        declared.Open();
        const std::string set = declared.Eof() ? std::string() : declared.FieldByName("CHARACTER_SET").AsString();
        declared.Close();
        if (!EqualsIgnoringAsciiCase(set, CharacterSet()) && set != "NONE" && set != "OCTETS") {
            fits = false;
            break;
        }
    }
    transaction.Commit();
    return fits ? *this : UnicodeConnection();
}

std::string TIBDatabase::StoredBytesCharacterSet() const
{
    return storedBytesCharacterSet_.empty() ? CharacterSet() : storedBytesCharacterSet_;
}

// Looks the statement up by its exact text, so a difference in spacing or case makes a second
// query. The list holds pointers, so a reference given out earlier stays valid when the list
// grows.
TIBQuery& TIBDatabase::KeptQuery(const std::string& sql)
{
    for (const std::unique_ptr<TIBQuery>& kept : keptQueries_) {
        if (kept->SQL() == sql) {
            return *kept;
        }
    }
    auto query = std::make_unique<TIBQuery>();
    query->SetDatabase(this);
    query->SetSQL(sql);
    keptQueries_.push_back(std::move(query));
    return *keptQueries_.back();
}

void TIBDatabase::Open()
{
    if (attachment_) {
        return;
    }
    Status status;
    Ref<Firebird::IXpbBuilder> dpb(
        firebird::Util()->getXpbBuilder(&status, Firebird::IXpbBuilder::DPB, nullptr, 0));
    status.Check();
    for (const std::string& line : Params) {
        if (Trim(line).empty()) {
            continue;
        }
        ParameterLine parameter = SplitParameterLine(line);
        unsigned char tag = 0;
        if (parameter.Name == "USER_NAME") {
            tag = isc_dpb_user_name;
        } else if (parameter.Name == "PASSWORD") {
            tag = isc_dpb_password;
        } else if (parameter.Name == "SQL_ROLE_NAME") {
            tag = isc_dpb_sql_role_name;
        } else if (parameter.Name == "LC_CTYPE") {
            tag = isc_dpb_lc_ctype;
        } else {
            throw DatabaseError("Unknown database connection parameter \"" + parameter.Name +
                                "\"; expected user_name, password, sql_role_name or lc_ctype");
        }
        if (!parameter.Value.empty()) {
            dpb->insertString(&status, tag, parameter.Value.c_str());
            status.Check();
        }
    }
    dpb->insertInt(&status, isc_dpb_connect_timeout,
                   static_cast<int>(std::max<std::chrono::seconds::rep>(1, ConnectTimeout.count())));
    status.Check();
    Ref<Firebird::IAttachment> attached(firebird::Dispatcher()->attachDatabase(
        &status, DatabaseName.c_str(), dpb->getBufferLength(&status), dpb->getBuffer(&status)));
    status.Check();
    attachment_ = std::move(attached);
    Firebird::IAttachment* attachment = attachment_.Get();
    stopListener_ = std::make_unique<TStopListener>([attachment] { CancelOperation(attachment); });
}

void TIBDatabase::Close()
{
    // The connection that reads for this one goes first; a failure there still closes this one.
    std::exception_ptr unicodeFailure;
    if (unicodeConnection_) {
        try {
            unicodeConnection_->Close();
        } catch (...) {
            unicodeFailure = std::current_exception();
        }
    }
    if (!attachment_) {
        if (unicodeFailure) {
            std::rethrow_exception(unicodeFailure);
        }
        return;
    }
    // Waits for a cancel under way: the attachment outlives every use of it.
    stopListener_.reset();
    for (TIBQuery* query : std::vector<TIBQuery*>(queries_)) {
        query->ReleaseStatement();
    }
    for (TIBTransaction* transaction : std::vector<TIBTransaction*>(transactions_)) {
        transaction->DatabaseClosing();
    }
    storageCharacterSet_.clear();
    Status status;
    attachment_->detach(&status);
    if (!attachment_.Ended(status)) {
        // A detach that failed (a lost connection) still ends the connection here.
        attachment_.Reset();
        status.Check();
    }
    if (unicodeFailure) {
        std::rethrow_exception(unicodeFailure);
    }
}

Firebird::IAttachment* TIBDatabase::Attachment()
{
    Open();
    return attachment_.Get();
}

void TIBDatabase::Register(TIBTransaction* transaction)
{
    transactions_.push_back(transaction);
}

void TIBDatabase::Unregister(TIBTransaction* transaction)
{
    Remove(transactions_, transaction);
}

void TIBDatabase::Register(TIBQuery* query)
{
    queries_.push_back(query);
}

void TIBDatabase::Unregister(TIBQuery* query)
{
    Remove(queries_, query);
}

// ---------------------------------------------------------------------------------------
// TIBTransaction

TIBTransaction::TIBTransaction() = default;

TIBTransaction::~TIBTransaction()
{
    for (TIBQuery* query : std::vector<TIBQuery*>(queries_)) {
        query->SetTransaction(nullptr);
    }
    if (handle_) {
        try {
            Commit();
        } catch (const std::exception& error) {
            ReportSwallowed("Committing a released transaction failed", error);
            try {
                Rollback();
            } catch (const std::exception& rollbackError) {
                ReportSwallowed("Rolling back a released transaction failed", rollbackError);
            }
        }
    }
    SetDefaultDatabase(nullptr);
}

// Leaves an active transaction as it is: only the registration moves, and handle_ still belongs to
// the attachment it was started on.
void TIBTransaction::SetDefaultDatabase(TIBDatabase* database)
{
    if (database_ == database) {
        return;
    }
    if (database_ != nullptr) {
        database_->Unregister(this);
    }
    database_ = database;
    if (database_ != nullptr) {
        database_->Register(this);
    }
}

void TIBTransaction::StartTransaction()
{
    if (handle_) {
        throw DatabaseError("Transaction is already active");
    }
    if (database_ == nullptr) {
        throw DatabaseError("Transaction has no default database");
    }
    Firebird::IAttachment* attachment = database_->Attachment();
    Status status;
    Ref<Firebird::IXpbBuilder> tpb(
        firebird::Util()->getXpbBuilder(&status, Firebird::IXpbBuilder::TPB, nullptr, 0));
    status.Check();
    for (const std::string& line : Params) {
        std::string name = AsciiUpper(Trim(line));
        if (name.empty()) {
            continue;
        }
        static const std::pair<const char*, unsigned char> kTags[] = {
            {"READ_COMMITTED", isc_tpb_read_committed}, {"REC_VERSION", isc_tpb_rec_version},
            {"NO_REC_VERSION", isc_tpb_no_rec_version}, {"NOWAIT", isc_tpb_nowait},
            {"WAIT", isc_tpb_wait},                     {"CONCURRENCY", isc_tpb_concurrency},
            {"CONSISTENCY", isc_tpb_consistency},       {"READ", isc_tpb_read},
            {"WRITE", isc_tpb_write}};
        auto found = std::find_if(std::begin(kTags), std::end(kTags),
                                  [&](const auto& entry) { return name == entry.first; });
        if (found == std::end(kTags)) {
            throw DatabaseError("Unknown transaction parameter \"" + line +
                                "\"; expected read_committed, rec_version, nowait or another isc_tpb_ name");
        }
        tpb->insertTag(&status, found->second);
        status.Check();
    }
    Ref<Firebird::ITransaction> started(
        attachment->startTransaction(&status, tpb->getBufferLength(&status), tpb->getBuffer(&status)));
    status.Check();
    handle_ = std::move(started);
}

void TIBTransaction::End(bool commit)
{
    if (!handle_) {
        throw DatabaseError(commit ? "Commit: transaction is not active" : "Rollback: transaction is not active");
    }
    for (TIBQuery* query : std::vector<TIBQuery*>(queries_)) {
        query->ReleaseCursor();
    }
    Status status;
    if (commit) {
        handle_->commit(&status);
    } else {
        handle_->rollback(&status);
    }
    if (!handle_.Ended(status)) {
        // A rollback that failed (a lost connection) still ends the transaction here; after a
        // failed commit the transaction stays active, to be rolled back.
        if (!commit) {
            handle_.Reset();
        }
        status.Check();
    }
}

void TIBTransaction::Commit()
{
    End(true);
}

void TIBTransaction::Rollback()
{
    End(false);
}

Firebird::ITransaction* TIBTransaction::Handle()
{
    if (!handle_) {
        StartTransaction();
    }
    return handle_.Get();
}

void TIBTransaction::Register(TIBQuery* query)
{
    queries_.push_back(query);
}

void TIBTransaction::Unregister(TIBQuery* query)
{
    Remove(queries_, query);
}

void TIBTransaction::DatabaseClosing()
{
    if (!handle_) {
        return;
    }
    try {
        Commit();
    } catch (const std::exception& error) {
        ReportSwallowed("Committing a transaction while closing its database failed", error);
        handle_.Reset();
    }
}

// ---------------------------------------------------------------------------------------
// TTransactionGuard

TTransactionGuard::~TTransactionGuard()
{
    if (!transaction_.InTransaction()) {
        return;
    }
    try {
        transaction_.Rollback();
    } catch (const std::exception& error) {
        ReportSwallowed("Rolling back an unfinished transaction failed", error);
    }
}

}  // namespace korvantis
