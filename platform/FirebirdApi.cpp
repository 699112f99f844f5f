/*
 * Gives access to the Firebird client library and turns its status vectors into C++ exceptions.
 * Master is the root: the dispatcher, the utilities and new status objects come from it, and its
 * first use also arranges the shutdown at exit. A call reports into a Status; Check then hands an
 * error to ThrowStatus, which reads the codes, formats the text, clears the vector and throws the
 * matching type.
 */
#include "platform/FirebirdApi.h"

#include "platform/DatabaseError.h"
#include "platform/StopRequest.h"

#include <ibase.h>

#include <cstdlib>
#include <vector>

namespace korvantis::firebird {

namespace {

// The embedded engine's threads and files are ended in order when the program ends.
void ShutdownClient()
{
    Firebird::IMaster* master = Firebird::fb_get_master_interface();
    Ref<Firebird::IStatus> status(master->getStatus());
    Firebird::CheckStatusWrapper wrapper(status.Get());
    Ref<Firebird::IProvider> dispatcher(master->getDispatcher());
    dispatcher->shutdown(&wrapper, 0, fb_shutrsn_app_stopped);
}

}  // namespace

Firebird::IMaster* Master()
{
    // The initializer of a local static runs once, even when several threads arrive together, so
    // the shutdown is registered a single time and only in a program that uses Firebird.
    static Firebird::IMaster* const master = [] {
        std::atexit(ShutdownClient);
        return Firebird::fb_get_master_interface();
    }();
    return master;
}

Firebird::IProvider* Dispatcher()
{
    // One reference for the program's life: the dispatcher routes every attachment.
    static Firebird::IProvider* const dispatcher = Master()->getDispatcher();
    return dispatcher;
}

Firebird::IUtil* Util()
{
    return Master()->getUtilInterface();
}

// The wrapper works on the object held by status_, so status_ must be declared first: it is then
// built before the wrapper and destroyed after it.
Status::Status() : status_(Master()->getStatus()), wrapper_(status_.Get()) {}

Status::~Status() = default;

bool Status::Failed() const
{
    // Tests the error bit alone, so a status that holds just warnings does not count as failed.
    return (wrapper_.getState() & Firebird::IStatus::STATE_ERRORS) != 0;
}

void Status::Check()
{
    if (Failed()) {
        ThrowStatus(&wrapper_);
    }
}

namespace {

std::string FormatStatus(Firebird::IStatus* status)
{
    std::vector<char> buffer(1024);
    for (;;) {
        unsigned length = Util()->formatStatus(buffer.data(), static_cast<unsigned>(buffer.size()), status);
        // A text that fills the buffer may have been cut, so it is formatted again in one four
        // times as large: 1024, 4096, 16384, then 65536 bytes. At the last size the text is taken
        // as it is.
        if (length < buffer.size() - 1 || buffer.size() >= 65536) {
            std::string text(buffer.data(), std::min<std::size_t>(length, buffer.size() - 1));
            // The library separates lines with LF; the engine's texts use CR LF.
            std::string joined;
            joined.reserve(text.size() + 16);
            for (char c : text) {
                if (c == '\n') {
                    joined += "\r\n";
                } else {
                    joined += c;
                }
            }
            // Line ends at the close of the text are dropped: "a\nb\n" becomes "a", CR LF, "b".
            while (joined.size() >= 2 && joined.ends_with("\r\n")) {
                joined.resize(joined.size() - 2);
            }
            return joined;
        }
        buffer.resize(buffer.size() * 4);
    }
}

}  // namespace

void ThrowStatus(Firebird::IStatus* status)
{
    const intptr_t* vector = status->getErrors();
    intptr_t firstCode = 0;
    std::string sqlState;
    bool lockConflict = false;
    bool keyViolation = false;
    bool connectionLost = false;
    // The vector is a run of items, each a kind followed by its values, up to isc_arg_end. The
    // whole run is searched because the telling code may come after a more general first one.
    for (const intptr_t* item = vector; *item != isc_arg_end;) {
        intptr_t kind = item[0];
        if (kind == isc_arg_gds) {
            intptr_t code = item[1];
            if (firstCode == 0) {
                firstCode = code;
            }
            if (code == isc_lock_conflict || code == isc_update_conflict || code == isc_deadlock) {
                lockConflict = true;
            }
            if (code == isc_unique_key_violation || code == isc_no_dup) {
                keyViolation = true;
            }
            if (code == isc_network_error || code == isc_net_read_err || code == isc_net_write_err ||
                code == isc_lost_db_connection || code == isc_conn_lost || code == isc_shutdown ||
                code == isc_att_shutdown) {
                connectionLost = true;
            }
            item += 2;
        } else if (kind == isc_arg_sql_state) {
            sqlState = reinterpret_cast<const char*>(item[1]);
            item += 2;
        } else if (kind == isc_arg_cstring) {
            // A counted string takes three entries: kind, length and pointer. Stepping by two
            // would read the pointer as the next kind.
            item += 3;
        } else {
            item += 2;
        }
    }
    // Text and SQL state are copied out before init() clears the vector. After that the Status can
    // serve another call.
    std::string message = FormatStatus(status);
    status->init();
    // A statement cancelled for a stop request ends as any run that stops.
    if (firstCode == isc_cancelled && StopRequested()) {
        // A cancellation without a stop request goes on to the tests below.
        throw StoppedError();
    }
    // The order decides when several flags are set: a lock conflict goes before a lost connection,
    // and that before a key violation.
    if (lockConflict) {
        throw LockConflictError(message, firstCode, sqlState);
    }
    if (connectionLost) {
        throw ConnectionLostError(message, firstCode, sqlState);
    }
    if (keyViolation) {
        throw KeyViolationError(message, firstCode, sqlState);
    }
    throw DatabaseError(message, firstCode, sqlState);
}

}  // namespace korvantis::firebird
