// Which interpreter version strings the module accepts on import.
#include <gtest/gtest.h>

#include "backends/version_check.h"

namespace {

struct VersionCase {
    const char* version;
    bool accepted;
};

// By this table, a string is accepted only when it begins with "3.11" and no further digit
// follows: "3.110.0" and "3.119" are refused, "3.11+" is accepted, and a leading space is refused.
TEST(VersionCheck, AcceptsOnly311Series) {
    const VersionCase cases[] = {
        {"3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", true},
        {"3.11.7 (main, Dec  8 2023, 18:56:58) [GCC 12.2.0]", true},
        {"3.11.0rc1", true},
        {"3.11+", true},
        {"3.11", true},
        {"3.12.1 (main, Jan  1 2024) [GCC 13.2.0]", false},
        {"3.110.0", false},
        {"3.119", false},
        {"3.1.4", false},
        {"3.10.12", false},
        {"2.11.0", false},
        {"3.1", false},
        {"", false},
        {" 3.11.2", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(python_version_accepted(c.version), c.accepted) << "version \"" << c.version << "\"";
    }
}

// A null pointer is refused rather than read.
TEST(VersionCheck, NullVersionIsRefused) { EXPECT_FALSE(python_version_accepted(nullptr)); }

// The message is fixed text followed by the interpreter's string, copied unchanged, and a closing
// period.
TEST(VersionCheck, MismatchMessageNamesBothVersions) {
    EXPECT_EQ(python_version_mismatch_message("3.12.1 (main, Jan  1 2024) [GCC 13.2.0]"),
              "Python version mismatch: module was compiled for Python 3.11, but the interpreter "
              "version is incompatible: 3.12.1 (main, Jan  1 2024) [GCC 13.2.0].");
    // Percent signs in the interpreter's string are text, not format directives.
    EXPECT_EQ(python_version_mismatch_message("3.1%s"),
              "Python version mismatch: module was compiled for Python 3.11, but the interpreter "
              "version is incompatible: 3.1%s.");
}

}  // namespace
