/*
 * Writes small machine-info files and checks the name read from each, along with the platform
 * label. A usable PRETTY_HOSTNAME wins; without one the system host name is the answer.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/platform/DeviceName.hpp"
#include "support/TempFolder.hpp"
#include "support/TestFiles.hpp"

namespace kelpo {
namespace {

TEST(DeviceName, PrettyHostNameElseHostName) {
    char host[256] = {};
    // The last byte is held back because a truncated name may arrive without its terminating zero.
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    test::TempFolder folder;
    struct Case {
        const char* file;
        std::string name;
    };
    // Double quotes, single quotes and a backslash escape are all undone, and the position of the
    // line doesn't matter. An empty value counts as none.
    const Case cases[] = {
        {"PRETTY_HOSTNAME=\"Anna's Laptop\"\nCHASSIS=laptop\n", "Anna's Laptop"},
        {"CHASSIS=desktop\nPRETTY_HOSTNAME='Desk \"2\"'\n", "Desk \"2\""},
        {"PRETTY_HOSTNAME=Plain\\ Name\n", "Plain Name"},
        {"PRETTY_HOSTNAME=\"\"\n", host},
        {"CHASSIS=desktop\n", host},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        test::writeFile(folder / "machine-info", bytesOf(c.file));
        EXPECT_EQ(computerName(folder / "machine-info"), c.name);
    }
    EXPECT_EQ(computerName(folder / "missing"), host);
    EXPECT_STREQ(platformLabel, "linux");
}

}  // namespace
}  // namespace kelpo
