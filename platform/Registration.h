// The registration file "QuorvelService.reg" in the program directory: the
// names and values the program records when it is registered ("RegServer",
// "Service") and that a plain start requires.
//
// Text layout, one section per key, "@" for a key's default value:
//
//   [AppID\{6D1F08A2-47C3-4B9E-A5D0-2E8B93C71F54}]
//   @=QuorvelService
//   LocalService=QuorvelService        (registered as a service only)
//   ServiceParameters=-Service         (registered as a service only)
//   [AppID\QuorvelService.EXE]
//   AppID={6D1F08A2-47C3-4B9E-A5D0-2E8B93C71F54}
//   [TypeLib\{3B7C52E1-9A40-4D6F-8E21-5C0A7D94B6F3}\1.0\HELPDIR]
//   @=<program directory, ending in "/">
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

constexpr const char* kServiceName = "QuorvelService";
constexpr const char* kAppId = "{6D1F08A2-47C3-4B9E-A5D0-2E8B93C71F54}";
constexpr const char* kTypeLibId = "{3B7C52E1-9A40-4D6F-8E21-5C0A7D94B6F3}";
constexpr const char* kRegistrationFileName = "QuorvelService.reg";
// Files larger than this are not registration files.
constexpr size_t kMaxRegistrationFileSize = 64 * 1024;

struct Registration {
    bool localService = false;  // "LocalService" present: run as a system service
    std::string serviceParameters;
    std::string helpDir;
};

// The file text for a registration as a program or (`asService`) a service.
// Empty when `helpDir` holds a control character.
std::string RegistrationText(bool asService, std::string_view helpDir);

// The registration a file text describes; nullopt when it has no AppID
// section (the program counts as not registered).
std::optional<Registration> ParseRegistration(std::string_view text);

// Reads the registration from `programDirectory` (ending in "/"). Returns 0,
// or an errno value: ENOENT when the file or its AppID section is missing.
int ReadRegistration(const std::string& programDirectory, Registration& out);

// Replaces the file whole (mode 0644). Returns 0 or an errno value.
int WriteRegistration(const std::string& programDirectory, const std::string& text);

// Removes the file; a missing file is no error. Returns 0 or an errno value.
int RemoveRegistration(const std::string& programDirectory);

}  // namespace qv
