// Numbers of the console link between the server and qenCmdTerm. Every number
// on the link is a uint32 in network byte order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::consolelink {

// Key messages from the server: the type, then one byte (kStop has no byte).
constexpr uint32_t kKeyCharacter = 1025;
constexpr uint32_t kKeyExtended = 1026;
constexpr uint32_t kKeyVirtual = 1027;
constexpr uint32_t kKeyAlt = 1028;
constexpr uint32_t kStop = 1029;

// Messages to the server.
constexpr uint32_t kReport = 74;      // then uint32 sub-type, uint32 length, bytes
constexpr uint32_t kReportError = 0;  // text
constexpr uint32_t kReportRows = 1;   // row records
constexpr uint32_t kCursor = 1026;    // then uint32 column, uint32 row

// The screen both sides agree on.
constexpr int kColumns = 80;
constexpr int kRows = 25;
constexpr size_t kCellBytes = 4;  // character, unused, attribute (little-endian)
constexpr size_t kRowBytes = kColumns * kCellBytes;
constexpr size_t kScreenBytes = kRows * kRowBytes;
constexpr uint16_t kDefaultAttribute = 7;

// The link secret: 16 bytes the helper sends before anything else, handed
// to it as 32 hex digits in this environment variable.
constexpr size_t kSecretBytes = 16;
constexpr const char* kSecretVariable = "QV_LINK_SECRET";

}  // namespace qv::consolelink
