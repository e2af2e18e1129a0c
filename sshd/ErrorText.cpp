/*
 * Turns the component's numeric codes into fixed English texts for the application. ErrorText
 * searches one table of pairs covering the general codes 13 and 380, the key store and server
 * codes 30000-30011, the crypto binding codes 33016-33019, Winsock numbers from 10004 to 11004 and
 * a few system numbers. StateText maps a connection state from 0 to 5 to a sentence. Both return a
 * std::string built from a static text, so the caller owns its result.
 */
#include "sshd/ErrorText.h"

#include <utility>

namespace qv {

namespace {
// Searched in order; the first match wins.
const std::pair<int, const char*> kErrors[] = {
    {0, "No error."},
    {13, "Type mismatch."},
    {380, "Invalid Property Value."},
    {30000, "Password too short. It should be at least 4 bytes."},
    {30001, "Failed to create file on disk."},
    {30002, "Invalid key type."},
    {30003, "Failed to write key."},
    {30004, "Failed to generate new key."},
    {30005, "Failed to open key file."},
    {30006, "Failed to import key from file."},
    {30007, "Unknown key format."},
    {30008, "Invalid service index."},
    {30009, "Invalid data format."},
    {30010, "Keys not loaded or generated."},
    {30011, "Cannot change protocol at this time. Stop server first."},
    {33016, "Unable to load FIPS library."},
    {33017, "FIPS library failed to initialize."},
    {33018, "Cannot change FIPS library at this time. Stop first."},
    {33019, "Invalid protocol when FIPS is used."},
    {10004, "System level interrupt interrupted socket operation."},
    {10009, "Generic error for invalid format, bad format."},
    {10013, "Generic error for access violation."},
    {10014, "Generic error for fault."},
    {10022, "Generic error for invalid format, entry, etc."},
    {10024, "Generic error for file error."},
    {10025, "The IP address provided is not valid or the host specified by the IP does not exist."},
    {10038, "Invalid socket or not connected to remote."},
    {10048, "The specified address is already in use."},
    {10049, "The specified address is not available."},
    {10050, "The connected network is not available."},
    {10051, "The connected network is not reachable."},
    {10052, "The connected network connection has been reset."},
    {10053, "The current connection has been aborted by the network or intermediate services."},
    {10054, "The current socket connection has been reset."},
    {10057, "The current socket has not been connected."},
    {10058, "The connection has been shutdown."},
    {10060, "The current connection has timed-out."},
    {10061, "The requested connection has been refused by the remote host."},
    {10063, "Specified host name is too long."},
    {10064, "Remote host is currently unavailable."},
    {10065, "Remote host is currently unreachable. "},
    {10091, "Remote system is not ready."},
    {10092, "Current socket version not supported by application."},
    {10093, "Socket API is not initialized."},
    {10101, "Socket has been disconnected."},
    {10042, "Bad protocol option."},
    {11001, "Host not found."},
    {10047, "Address family not supported by protocol family."},
    {10037, "Operation already in progress."},
    {10039, "Destination address required."},
    {10036, "Operation now in progress."},
    {10056, "Socket is already connected."},
    {10040, "Message too long."},
    {10055, "No buffer space available."},
    {10045, "Operation not supported."},
    {10046, "Protocol family not supported."},
    {10067, "Too many processes."},
    {10043, "Protocol not supported."},
    {10041, "Protocol wrong type for socket."},
    {10044, "Socket type not supported."},
    {6, "Specified event object handle is invalid."},
    {87, "One or more parameters are invalid."},
    {996, "Overlapped I/O event object not in signaled state."},
    {997, "Overlapped operations will complete later."},
    {8, "Insufficient memory available."},
    {11004, "Valid name, no data record of requested type."},
    {11003, "This is a non-recoverable error."},
    {11002, "Non-authoritative host not found."},
    {995, "Overlapped operation aborted."},
    {10035, "Resource temporary unavailable."},
};

// Indexed by state number: 0 disconnected, 1 connecting, 2 negotiating, 3 idle, 4 sending, 5
// receiving.
const char* const kStates[] = {
    "Disconnected from server",   "Connecting to server",   "Negotiating encryption algorithms",
    "Connected to server - idle", "Sending data to server", "Receiving data from server",
};
}  // namespace

std::string ErrorText(int code) {
    // Linear search over the whole table, so an unknown code costs a full pass before the
    // fallback.
    for (const auto& [n, text] : kErrors)
        if (n == code) return text;
    // Any number not in the table falls here, kErrInvalidArg (-2147024809) among them.
    return "Unrecognized Error.";
}

std::string StateText(int state) {
    // Guards the six-entry array; for example, -1 or 6 give "Unknown state" instead of indexing
    // past kStates.
    if (state < 0 || state > 5) return "Unknown state";
    return kStates[state];
}

}  // namespace qv
