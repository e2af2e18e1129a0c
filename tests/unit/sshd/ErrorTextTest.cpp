/*
 * Checks two lookups against tables of expected pairs: numeric codes to fixed message strings, and
 * connection state indexes to state descriptions.
 */
#include "sshd/ErrorText.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ErrorText, Table) {
    struct Case {
        int code;
        const char* text;
    };
    const Case cases[] = {
        {0, "No error."},
        {30010, "Keys not loaded or generated."},
        {30011, "Cannot change protocol at this time. Stop server first."},
        {33019, "Invalid protocol when FIPS is used."},
        {10022, "Generic error for invalid format, entry, etc."},
        {10048, "The specified address is already in use."},
        {10065, "Remote host is currently unreachable. "},
        {10035, "Resource temporary unavailable."},
        {8, "Insufficient memory available."},
        {12345, "Unrecognized Error."},
        {-1, "Unrecognized Error."},
    };
    // Every row shares one assertion, so the code is streamed into the failure message to show
    // which row failed.
    for (const auto& c : cases) EXPECT_EQ(ErrorText(c.code), c.text) << c.code;
}

TEST(StateText, Table) {
    const char* expected[] = {"Disconnected from server",
                              "Connecting to server",
                              "Negotiating encryption algorithms",
                              "Connected to server - idle",
                              "Sending data to server",
                              "Receiving data from server",
                              "Unknown state"};
    // Indexes 0 through 6 are checked, and index 6 is itself expected to read "Unknown state"; the
    // call with -1 checks that a value below the range gets the same fallback text.
    for (int i = 0; i <= 6; ++i) EXPECT_EQ(StateText(i), expected[i]) << i;
    EXPECT_EQ(StateText(-1), "Unknown state");
}

}  // namespace
}  // namespace qv
