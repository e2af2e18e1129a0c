// The systemd side of running as a system service: the readiness protocol
// (sd_notify) and the unit file that "Service" installs.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The unit's name, and the directory it is installed to unless the
// environment variable QUORVEL_SYSTEMD_UNIT_DIR names another (tests install
// into a private directory).
constexpr const char* kServiceUnitName = "quorvelservice.service";
constexpr const char* kSystemUnitDirectory = "/etc/systemd/system";

// True when the process was started by systemd with a notification socket
// ($NOTIFY_SOCKET set and not empty).
bool NotifySocketPresent();

// Sends `state` (e.g. "READY=1", "STOPPING=1") as one datagram to
// $NOTIFY_SOCKET; a name beginning with "@" is in the abstract namespace.
// Returns false when there is no socket or the send fails.
bool SdNotify(std::string_view state);

// The directory units are installed to (see above).
std::string UnitDirectory();

// The unit text: Type=notify, ExecStart = `executable`, ordered after
// network.target, and QUORVEL_HOME = `programDirectory` when `setHome`.
// Empty when a path cannot be written into a unit (it holds a control
// character), so that nothing can add lines to the unit.
std::string ServiceUnitText(std::string_view executable, std::string_view programDirectory,
                            bool setHome);

// Whether the unit file exists in UnitDirectory().
bool ServiceUnitInstalled();

// Writes the unit to UnitDirectory() (mode 0644, replacing it whole) and, when
// that is the system directory and systemd runs, reloads systemd. Returns 0
// or an errno value.
int InstallServiceUnit(const std::string& text);

// Asks systemd to stop the service (not waited for), removes the unit file
// and reloads systemd. A missing unit is no error. Returns 0 or an errno value.
int RemoveServiceUnit();

}  // namespace qv
