/*
 * Talks to systemd's manager over sd-bus to load units, read their properties, reload, enable,
 * disable and stop them. The constructor opens one connection, which every method then uses.
 * Manager calls go through CallManager, which turns a failed call into std::runtime_error;
 * property reads first obtain the unit's object path from UnitObject and then ask that object.
 * Stopping is the one operation that goes on after systemd's answer, so StopUnit follows the job
 * until it is gone and then checks the unit's state.
 */
#include "platform/SystemdManager.h"

#include <systemd/sd-bus.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace korvantis {

namespace {

// systemd's own socket, which root may use without the system bus.
constexpr const char* kSystemdPrivateBus = "unix:path=/run/systemd/private";
constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerObject = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
// The longest wait for systemd's answer on the bus.
constexpr std::uint64_t kBusCallMicroseconds = 5 * 1000 * 1000;
// A reload answers only once every unit file has been read again.
constexpr std::uint64_t kReloadMicroseconds = 120 * 1000 * 1000;
// How often a stop job is looked at while it runs.
constexpr auto kJobPoll = std::chrono::milliseconds(100);

struct MessageDeleter {
    void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// An error of the bus, freed with its owner.
class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    // The sd_bus_error may own its strings, so a copy would free them twice.
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    sd_bus_error* Get() { return &error_; }
    bool HasName(const char* name) const { return sd_bus_error_has_name(&error_, name) != 0; }
    // Prefers the message that came over the bus, then the error's name. When the bus set no
    // error, the negative result is read as an errno: -ENOENT gives "No such file or directory".
    std::string Text(int result) const
    {
        return sd_bus_error_is_set(&error_) ? std::string(error_.message != nullptr ? error_.message : error_.name)
                                            : std::string(std::strerror(-result));
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Calls a method of systemd's manager with its arguments (of the bus types given) and waits for
// its answer at most `timeout` microseconds (0: the bus's own bound). Raises std::runtime_error
// with `failure` and systemd's reason when the call fails.
template <typename... Arguments>
Message CallManager(sd_bus* bus, const char* method, const std::string& failure, std::uint64_t timeout,
                    const char* types, Arguments... arguments)
{
    BusError error;
    sd_bus_message* call = nullptr;
    int result = sd_bus_message_new_method_call(bus, &call, kDestination, kManagerObject, kManagerInterface, method);
    // Takes the message over before anything is checked, so it is released on every way out; it
    // holds null when the creation failed.
    const Message request(call);
    if constexpr (sizeof...(arguments) > 0) {
        if (result >= 0) {
            // This is a C variadic call that checks no types: the arguments must match the type
            // string exactly, a C string for "s", an int for "b", and an element count before the
            // items of an array.
            result = sd_bus_message_append(call, types, arguments...);
        }
    }
    sd_bus_message* answered = nullptr;
    if (result >= 0) {
        result = sd_bus_call(bus, call, timeout, error.Get(), &answered);
    }
    // Owned before the result is tested, so that the throw below cannot leak it.
    Message reply(answered);
    if (result < 0) {
        throw std::runtime_error(failure + ": " + error.Text(result));
    }
    return reply;
}

// The object path that an answer holds; `what` says what was asked, for the error.
std::string ObjectPath(sd_bus_message* reply, const std::string& what)
{
    const char* path = nullptr;
    const int result = sd_bus_message_read(reply, "o", &path);
    if (result < 0 || path == nullptr) {
        // A read that returns 0 has no errno of its own, so EBADMSG stands in for it.
        throw std::runtime_error("systemd's answer " + what +
                                 " could not be read: " + std::strerror(result < 0 ? -result : EBADMSG));
    }
    // The path points into the message; returning it as std::string copies it, so it outlives the
    // reply.
    return path;
}

}  // namespace

void SystemdManager::BusDeleter::operator()(sd_bus* bus) const noexcept
{
    sd_bus_flush_close_unref(bus);
}

SystemdManager::SystemdManager()
{
    // Root tries systemd's private socket first, which works even when the system bus is down. A
    // failure at any step drops that connection and falls through to the system bus; only a
    // failure there raises.
    if (geteuid() == 0) {
        sd_bus* direct = nullptr;
        if (sd_bus_new(&direct) >= 0) {
            bus_.reset(direct);
            if (sd_bus_set_address(direct, kSystemdPrivateBus) < 0 || sd_bus_start(direct) < 0) {
                bus_.reset();
            }
        }
    }
    if (!bus_) {
        sd_bus* opened = nullptr;
        const int result = sd_bus_open_system(&opened);
        if (result < 0) {
            throw std::runtime_error(std::string("systemd cannot be asked: the system bus cannot be reached: ") +
                                     std::strerror(-result));
        }
        bus_.reset(opened);
    }
    // Bounds the calls that pass a timeout of 0 and the property reads, which take none. Reload
    // passes its own longer limit.
    sd_bus_set_method_call_timeout(bus_.get(), kBusCallMicroseconds);
}

SystemdManager::~SystemdManager() = default;

std::string SystemdManager::UnitObject(const std::string& unitName)
{
    // LoadUnit, unlike GetUnit, also answers for a unit that systemd does not have in memory, such
    // as a stopped one.
    const Message reply =
        CallManager(bus_.get(), "LoadUnit", "systemd did not tell of " + unitName, 0, "s", unitName.c_str());
    return ObjectPath(reply.get(), "about " + unitName);
}

std::vector<std::string> SystemdManager::UnitProperties(const std::string& unitName,
                                                        std::initializer_list<const char*> properties)
{
    // Looked up once for all the properties. The values come back in the order asked, and the
    // first failure raises without returning any. Each property must be a string on the bus.
    const std::string unitObject = UnitObject(unitName);
    std::vector<std::string> values;
    for (const char* property : properties) {
        char* text = nullptr;
        BusError error;
        const int result = sd_bus_get_property_string(bus_.get(), kDestination, unitObject.c_str(),
                                                      "org.freedesktop.systemd1.Unit", property, error.Get(), &text);
        if (result < 0) {
            throw std::runtime_error(std::string("systemd did not tell the ") + property + " of " + unitName + ": " +
                                     error.Text(result));
        }
        values.emplace_back(text != nullptr ? text : "");
        // sd-bus hands over an allocated string, which is copied above and freed here.
        std::free(text);
    }
    return values;
}

// For properties that are arrays of strings; an empty array gives an empty vector.
std::vector<std::string> SystemdManager::UnitListProperty(const std::string& unitName, const char* property)
{
    const std::string unitObject = UnitObject(unitName);
    char** items = nullptr;
    BusError error;
    const int result = sd_bus_get_property_strv(bus_.get(), kDestination, unitObject.c_str(),
                                                "org.freedesktop.systemd1.Unit", property, error.Get(), &items);
    if (result < 0) {
        throw std::runtime_error(std::string("systemd did not tell the ") + property + " of " + unitName + ": " +
                                 error.Text(result));
    }
    std::vector<std::string> values;
    for (char** item = items; item != nullptr && *item != nullptr; ++item) {
        values.emplace_back(*item);
        std::free(*item);
    }
    // The strings were freed one by one in the loop; the array that held them is a separate
    // allocation.
    std::free(static_cast<void*>(items));
    return values;
}

std::string SystemdManager::UnitProperty(const std::string& unitName, const char* property)
{
    return UnitProperties(unitName, {property}).front();
}

void SystemdManager::Reload()
{
    CallManager(bus_.get(), "Reload", "systemd did not reload its units", kReloadMicroseconds, "");
}

void SystemdManager::EnableUnitFile(const std::string& unitName)
{
    // One file, for good (not only until reboot), without overwriting links of others.
    CallManager(bus_.get(), "EnableUnitFiles", "systemd did not enable " + unitName, 0, "asbb", 1, unitName.c_str(), 0,
                0);
}

void SystemdManager::DisableUnitFile(const std::string& unitName)
{
    // The arguments are an array of one name and runtime = 0, so the permanent links are removed
    // and not those under /run. This neither stops a running unit nor makes systemd read its units
    // again: StopUnit and Reload do that.
    CallManager(bus_.get(), "DisableUnitFiles", "systemd did not disable " + unitName, 0, "asb", 1, unitName.c_str(),
                0);
}

void SystemdManager::StopUnit(const std::string& unitName, std::chrono::seconds limit)
{
    // "replace" lets the stop take the place of a conflicting job already queued for the unit. The
    // answer comes as soon as the job is queued, not when the unit has stopped.
    const Message reply = CallManager(bus_.get(), "StopUnit", "systemd did not stop " + unitName, 0, "ss",
                                      unitName.c_str(), "replace");
    const std::string job = ObjectPath(reply.get(), "to stopping " + unitName);
    // The job's object lives as long as the job runs.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        BusError jobError;
        std::uint32_t id = 0;
        // The Id itself is not used; the read only shows whether the job's object still exists.
        const int asked = sd_bus_get_property_trivial(bus_.get(), kDestination, job.c_str(),
                                                      "org.freedesktop.systemd1.Job", "Id", jobError.Get(), 'u', &id);
        if (asked < 0) {
            // Either error means that the job has finished and its object is gone. Any other error
            // leaves the outcome unknown, so it raises.
            if (jobError.HasName(SD_BUS_ERROR_UNKNOWN_OBJECT) || jobError.HasName("org.freedesktop.systemd1.NoSuchJob")) {
                break;
            }
            throw std::runtime_error("systemd did not tell how the stop of " + unitName +
                                     " goes: " + jobError.Text(asked));
        }
        // Checked after the job was asked about, so even a limit of 0 sees a job that is already
        // gone. Giving up here does not cancel the job.
        if (std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error("systemd had not stopped " + unitName + " after " +
                                     std::to_string(limit.count()) + " seconds");
        }
        std::this_thread::sleep_for(kJobPoll);
    }
    // A vanished job does not tell how it ended, so the unit's state decides. "failed" counts as
    // stopped because the unit no longer runs; "active" or "deactivating" raises.
    const std::string activeState = UnitProperty(unitName, "ActiveState");
    if (activeState != "inactive" && activeState != "failed") {
        throw std::runtime_error("systemd did not stop " + unitName + ": it is " + activeState);
    }
}

}  // namespace korvantis
