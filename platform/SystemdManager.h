#pragma once

// systemd's service manager, spoken to on the bus as systemctl speaks to it: what it knows of a
// unit, reloading its unit files, enabling, disabling and stopping a unit.

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

struct sd_bus;

namespace korvantis {

class SystemdManager {
public:
    // Connects to systemd: root directly on systemd's own socket (which needs no bus daemon),
    // falling back to the system bus as everyone else does. Raises std::runtime_error saying
    // why systemd cannot be asked.
    SystemdManager();
    ~SystemdManager();
    SystemdManager(const SystemdManager&) = delete;
    SystemdManager& operator=(const SystemdManager&) = delete;

    // A text property of the unit ("LoadState", "FragmentPath", "ActiveState", "UnitFileState").
    // Raises std::runtime_error naming the unit and the property when systemd does not tell it.
    std::string UnitProperty(const std::string& unitName, const char* property);
    // Several text properties of the unit, in the order asked, the unit looked up once.
    std::vector<std::string> UnitProperties(const std::string& unitName, std::initializer_list<const char*> properties);

    // A list property of the unit ("DropInPaths"), in systemd's order. Raises as UnitProperty.
    std::vector<std::string> UnitListProperty(const std::string& unitName, const char* property);

    // Reads the unit files again, as "systemctl daemon-reload" does.
    void Reload();
    // Enables or disables the unit file, as "systemctl enable" and "systemctl disable" do
    // (the reload after it is the caller's).
    void EnableUnitFile(const std::string& unitName);
    void DisableUnitFile(const std::string& unitName);
    // Stops the unit and waits, at most `limit`, until systemd has done so.
    void StopUnit(const std::string& unitName, std::chrono::seconds limit);

private:
    // The bus's object path of the unit, loading it when systemd has not yet.
    std::string UnitObject(const std::string& unitName);

    struct BusDeleter {
        void operator()(sd_bus* bus) const noexcept;
    };
    std::unique_ptr<sd_bus, BusDeleter> bus_;
};

}  // namespace korvantis
