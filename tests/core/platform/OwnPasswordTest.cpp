#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/platform/OwnPassword.hpp"
#include "support/TempFolder.hpp"

using namespace kelpo;

namespace {

// Service files of our own: pam_exec hands the password to a script that knows one password, so the
// whole path through PAM runs without touching any real account.
class OwnPasswordTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto check = folder / "check";
        write(check, "#!/bin/bash\nIFS= read -r -d '' typed\n[ \"$typed\" = '  right horse  ' ]\n");
        std::filesystem::permissions(check, std::filesystem::perms::owner_all);
        const std::string exec = "auth required pam_exec.so quiet expose_authtok " + check.string() + "\n";
        write(folder / "exec", exec + "account required pam_permit.so\n");
        write(folder / "expired", exec + "account required pam_deny.so\n");
        write(folder / "permit", "auth required pam_permit.so\naccount required pam_permit.so\n");
    }

    static void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

    bool matches(const std::string& service, const std::string& password) {
        return ownPasswordMatches(service, password, folder.path().string());
    }

    test::TempFolder folder;
};

}  // namespace

TEST_F(OwnPasswordTest, AcceptsOnlyThePasswordTheStackAccepts) {
    EXPECT_TRUE(matches("exec", "  right horse  "));  // handed over as typed, spaces and all
    EXPECT_FALSE(matches("exec", "right horse"));
    EXPECT_FALSE(matches("exec", ""));
    EXPECT_FALSE(matches("exec", std::string("  right horse  \0x", 17)));
}

TEST_F(OwnPasswordTest, FailsClosedWhenTheStackDoesNotCheckThePassword) {
    EXPECT_FALSE(matches("expired", "  right horse  "));  // account management refuses
    EXPECT_FALSE(matches("permit", "  right horse  "));   // nothing asked for the password
    EXPECT_FALSE(matches("missing", "  right horse  "));  // no such service and no "other" here
}

TEST(OwnPassword, TheSystemRefusesAWrongPassword) {
    EXPECT_FALSE(ownPasswordMatches("kelpo-viewer", "not the password of anyone 7f3a"));
}
