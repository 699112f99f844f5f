// The holder of Firebird interfaces against a real embedded database: it gives an interface
// back when it goes, lets it go after a call that released it itself, and keeps it after such
// a call that failed.

#include "platform/DatabaseError.h"
#include "platform/FirebirdApi.h"
#include "tests/support/TestDatabase.h"

#include <gtest/gtest.h>
#include <ibase.h>

#include <string>

namespace korvantis {
namespace {

using firebird::Ref;
using firebird::Status;
using testing::TestDatabase;

class FirebirdRef : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        database_ = new TestDatabase();
        database_->Execute("create table T_REF (ID integer not null primary key, B blob sub_type text)");
        database_->Execute("insert into T_REF (ID, B) values (1, 'text')");
    }
    static void TearDownTestSuite()
    {
        delete database_;
        database_ = nullptr;
    }

    static Ref<Firebird::IAttachment> Attach()
    {
        Status status;
        Ref<Firebird::IXpbBuilder> dpb(
            firebird::Util()->getXpbBuilder(&status, Firebird::IXpbBuilder::DPB, nullptr, 0));
        status.Check();
        dpb->insertString(&status, isc_dpb_user_name, "SYSDBA");
        status.Check();
        const std::string name = database_->Path().string();
        Ref<Firebird::IAttachment> attachment(firebird::Dispatcher()->attachDatabase(
            &status, name.c_str(), dpb->getBufferLength(&status), dpb->getBuffer(&status)));
        status.Check();
        return attachment;
    }

    static Ref<Firebird::ITransaction> Start(Firebird::IAttachment* attachment)
    {
        Status status;
        Ref<Firebird::ITransaction> transaction(attachment->startTransaction(&status, 0, nullptr));
        status.Check();
        return transaction;
    }

    static Ref<Firebird::IStatement> Prepare(Firebird::IAttachment* attachment, Firebird::ITransaction* transaction,
                                             const char* sql)
    {
        Status status;
        Ref<Firebird::IStatement> statement(attachment->prepare(&status, transaction, 0, sql, SQL_DIALECT_V6,
                                                                Firebird::IStatement::PREPARE_PREFETCH_METADATA));
        status.Check();
        return statement;
    }

    static TestDatabase* database_;
};

TestDatabase* FirebirdRef::database_ = nullptr;

// The tests take a reference of their own on an object before a holder deals with it: that
// reference is the last one, and its release() answers 0 as it destroys the object, exactly
// when the holder gave back the one it had (or let it go after a call that released it).

TEST_F(FirebirdRef, AHolderGivesItsInterfaceBackWhenItGoesAndAMovedFromOneDoesNothing)
{
    Ref<Firebird::IAttachment> attachment = Attach();
    Ref<Firebird::ITransaction> transaction = Start(attachment.Get());
    Ref<Firebird::IStatement> first = Prepare(attachment.Get(), transaction.Get(), "select ID from T_REF");
    Firebird::IStatement* statement = first.Get();
    statement->addRef();
    {
        Ref<Firebird::IStatement> moved(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(moved.Get(), statement);
        Ref<Firebird::IStatement> assigned;
        assigned = std::move(moved);
        EXPECT_FALSE(moved);
        EXPECT_EQ(assigned.Get(), statement);
    }
    EXPECT_EQ(statement->release(), 0);

    Status status;
    transaction->commit(&status);
    ASSERT_TRUE(transaction.Ended(status));
    attachment->detach(&status);
    ASSERT_TRUE(attachment.Ended(status));
}

// Each call that ends an object releases it when it succeeds: the holder must let it go without
// releasing it again, or the object would be released twice.
template <class T, class EndCall>
void ExpectLetGoAfterTheCallSucceeds(const char* call, Ref<T> holder, EndCall end)
{
    SCOPED_TRACE(call);
    T* object = holder.Get();
    ASSERT_NE(object, nullptr);
    object->addRef();
    Status status;
    end(object, &status);
    EXPECT_TRUE(holder.Ended(status));
    EXPECT_FALSE(holder);
    EXPECT_EQ(holder.Get(), nullptr);
    holder.Reset();
    EXPECT_EQ(object->release(), 0);
}

TEST_F(FirebirdRef, AfterACloseFreeCommitRollbackOrDetachThatSucceededTheHolderLetsGoWithoutReleasing)
{
    Ref<Firebird::IAttachment> attachment = Attach();
    Ref<Firebird::ITransaction> transaction = Start(attachment.Get());
    Status status;

    Ref<Firebird::IStatement> select = Prepare(attachment.Get(), transaction.Get(), "select ID, B from T_REF");
    Ref<Firebird::IMessageMetadata> output(select->getOutputMetadata(&status));
    status.Check();
    Ref<Firebird::IResultSet> cursor(select->openCursor(&status, transaction.Get(), nullptr, nullptr, output.Get(), 0));
    status.Check();
    ExpectLetGoAfterTheCallSucceeds("cursor close", std::move(cursor),
                                    [](auto* object, auto* callStatus) { object->close(callStatus); });
    ExpectLetGoAfterTheCallSucceeds("statement free", std::move(select),
                                    [](auto* object, auto* callStatus) { object->free(callStatus); });

    ISC_QUAD id{};
    Ref<Firebird::IBlob> blob(attachment->createBlob(&status, transaction.Get(), &id, 0, nullptr));
    status.Check();
    ExpectLetGoAfterTheCallSucceeds("blob close", std::move(blob),
                                    [](auto* object, auto* callStatus) { object->close(callStatus); });

    ExpectLetGoAfterTheCallSucceeds("transaction commit", std::move(transaction),
                                    [](auto* object, auto* callStatus) { object->commit(callStatus); });
    ExpectLetGoAfterTheCallSucceeds("transaction rollback", Start(attachment.Get()),
                                    [](auto* object, auto* callStatus) { object->rollback(callStatus); });
    ExpectLetGoAfterTheCallSucceeds("attachment detach", std::move(attachment),
                                    [](auto* object, auto* callStatus) { object->detach(callStatus); });
}

// After such a call that failed the object is still to be released: the holder keeps it, and
// gives it back when it goes.
template <class T, class EndCall>
void ExpectKeptAfterTheCallFails(const char* call, Ref<T> holder, EndCall end, const char* message)
{
    SCOPED_TRACE(call);
    T* object = holder.Get();
    ASSERT_NE(object, nullptr);
    object->addRef();
    Status status;
    end(object, &status);
    EXPECT_FALSE(holder.Ended(status));
    EXPECT_EQ(holder.Get(), object);
    try {
        status.Check();
        ADD_FAILURE() << "the call succeeded";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
    }
    holder.Reset();
    EXPECT_EQ(object->release(), 0);
}

TEST_F(FirebirdRef, AfterADetachOrRollbackThatFailedTheHolderKeepsTheObjectAndReleasesItWhenItGoes)
{
    Ref<Firebird::IAttachment> attachment = Attach();
    Ref<Firebird::ITransaction> transaction = Start(attachment.Get());
    // A connection with an active transaction refuses to detach, and its transaction is left
    // invalid: a rollback of it fails too.
    ExpectKeptAfterTheCallFails("attachment detach", std::move(attachment),
                                [](auto* object, auto* callStatus) { object->detach(callStatus); },
                                "open transaction");
    ExpectKeptAfterTheCallFails("transaction rollback", std::move(transaction),
                                [](auto* object, auto* callStatus) { object->rollback(callStatus); },
                                "invalid transaction handle");
}

}  // namespace
}  // namespace korvantis
