/*
 * Covers the rules for remembered hosts and the JSON list file that stores them. The plain tests
 * work on lists in memory: first-PIN warnings, confirmation by fingerprint, name clashes and
 * creation from a link. The fixture tests save and load real files in a temporary folder while
 * capturing log lines. Together they show that a damaged file reads as empty and is moved aside by
 * the next save, and that a failed save keeps the old content.
 */
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/platform/Log.hpp"
#include "core/trust/JSONListFile.hpp"
#include "core/trust/KnownHost.hpp"
#include "support/TestFiles.hpp"

using namespace kelpo;
using namespace std::chrono_literals;

namespace {

// The tag fills both fingerprint and agreement key, so hosts with equal tags count as the same
// computer. The paired time is a whole second because JSON stores no fraction, and a loaded host
// must equal the saved one.
KnownHost host(std::string name, uint8_t tag) {
    KnownHost h;
    h.name = std::move(name);
    h.relay = RelayEndpoint("relay.example", 8443, base64(Bytes(32, 9)));
    h.hostFingerprint = Bytes(32, tag);
    h.hostAgreementKey = Bytes(65, tag);
    h.paired = std::chrono::sys_days(std::chrono::year{2025} / 1 / 31) + 9h + 15min;
    return h;
}

// An empty file makes the stream insertion fail, but the result is still the empty string, which
// the damaged-file test relies on.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// next line runs. Existing content is replaced.
void writeText(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

using test::modeOf;

// Gives each test its own folder and collects what is logged. The list file lies two folders deep,
// and SetUp creates neither, so the first save has to.
class ListFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() /
               ("kelpo-hosts-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid()));
        // Clears what an earlier run with the same process id may have left.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        file = root / "a" / "b" / "hosts.json";
        // The line is copied, as the view need not outlive the call. The sink holds a pointer to
        // this fixture.
        setLogSink([this](std::string_view line) { logged.emplace_back(line); });
    }
    void TearDown() override {
        // Detach the sink before the fixture goes away, or later log lines would reach a destroyed
        // object.
        setLogSink({});
        std::filesystem::remove_all(root);
    }
    // Lists files moved aside next to the list file. The folder must exist, or the iterator
    // throws.
    std::vector<std::filesystem::path> damagedFiles() const {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
            if (e.path().filename().string().starts_with("hosts.json.damaged-")) out.push_back(e.path());
        return out;
    }

    std::filesystem::path root, file;
    std::vector<std::string> logged;
};

}  // namespace

TEST(KnownHost, FirstPINWarningOnlyForUnconfirmedEmailHosts) {
    struct Case {
        std::optional<bool> byEmail, confirmed;
        bool warn;
    };
    // Only a host added by email warns, and for it an unset confirmation counts the same as false.
    const Case cases[] = {{true, std::nullopt, true},  {true, false, true},         {true, true, false},
                          {std::nullopt, std::nullopt, false}, {false, std::nullopt, false}, {false, false, false}};
    for (const auto& c : cases) {
        auto h = host("Mac", 1);
        h.addedByEmail = c.byEmail;
        h.emailPINConfirmed = c.confirmed;
        EXPECT_EQ(h.needsFirstPINWarning(), c.warn);
    }
    // The tab is removed rather than turned into a space, and the trailing space is trimmed.
    EXPECT_EQ(host("Office\tMac ", 1).firstPINWarning(),
              "First connection to OfficeMac added with an email code: type your PIN only if you just added this "
              "computer yourself.");
}

TEST(KnownHost, ConfirmingEmailPINChangesOnlyEmailHostsOfThatFingerprint) {
    // C shares the fingerprint but was not added by email; D was added by email but has another
    // fingerprint. Both must come back unchanged, and the list keeps its order.
    auto a = host("A", 1), b = host("B", 1), c = host("C", 1), d = host("D", 2);
    a.addedByEmail = true;
    b.addedByEmail = true;
    d.addedByEmail = true;
    auto list = KnownHost::confirmingEmailPIN({a, c, b, d}, Bytes(32, 1));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].emailPINConfirmed, std::optional<bool>(true));
    EXPECT_EQ(list[1], c);
    EXPECT_EQ(list[2].emailPINConfirmed, std::optional<bool>(true));
    EXPECT_EQ(list[3], d);
}

TEST(KnownHost, NamesakeComparesCleanedLowerCasedNamesOfOtherHosts) {
    // Covers padding, a control character, the fallback name and a non-ASCII capital.
    KnownHost::List list{host("Studio", 1), host(" STUDIO\x01 ", 2), host("Viewer", 3), host("ÉCOLE", 4)};
    // The fingerprint names the host to leave out, so its own entry is no clash. Comparison uses
    // cleaned names, but the host found keeps its stored name.
    EXPECT_EQ(KnownHost::namesake(list, "studio", Bytes(32, 1))->name, " STUDIO\x01 ");
    // No entry has this fingerprint, so none is left out and the first match in list order wins.
    EXPECT_EQ(KnownHost::namesake(list, "studio", Bytes(32, 7))->name, "Studio");
    // A name with nothing left after cleaning becomes "viewer", which then clashes with a host of
    // that name.
    EXPECT_EQ(KnownHost::namesake(list, " \t", Bytes(32, 7))->name, "Viewer");
    EXPECT_EQ(KnownHost::namesake(list, "école", Bytes(32, 7))->name, "ÉCOLE");
    EXPECT_EQ(KnownHost::namesake(list, "Studio 2", Bytes(32, 7)), std::nullopt);
    EXPECT_EQ(KnownHost::namesake({host("Studio", 1)}, "Studio", Bytes(32, 1)), std::nullopt);
}

TEST(KnownHost, FromLinkKeepsTheUncleanedNameAndDropsTheCode) {
    PairingLink link{RelayEndpoint("r", 443, "pin"), Bytes(32, 1), Bytes(65, 2), Bytes(16, 3), " Name\x01"};
    // Taken before the call, so a paired time rounded down to the second would usually fall below
    // it.
    auto before = std::chrono::system_clock::now();
    auto h = KnownHost::fromLink(link);
    EXPECT_EQ(h.name, " Name\x01");
    EXPECT_EQ(h.relay, link.relay);
    EXPECT_EQ(h.hostFingerprint, link.hostFingerprint);
    EXPECT_EQ(h.hostAgreementKey, link.hostAgreementKey);
    EXPECT_GE(h.paired, before);
    EXPECT_EQ(h.addedByEmail, std::nullopt);
    EXPECT_EQ(h.emailPINConfirmed, std::nullopt);
}

TEST_F(ListFileTest, SaveCreatesPrivateFileAndFoldersAndLoadsEqual) {
    JSONListFile<KnownHost> hosts(file);
    // A file that does not exist is an ordinary empty list, not a damaged one; the empty log at
    // the end confirms this.
    EXPECT_TRUE(hosts.load().empty());
    auto h = host("Studio", 1);
    hosts.save({h});
    EXPECT_EQ(hosts.load(), std::vector<KnownHost>{h});
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file.parent_path().parent_path()), 0700u);
    EXPECT_TRUE(logged.empty());
}

TEST_F(ListFileTest, WritesSortedPrettyKeysAndLeavesUnsetFlagsOut) {
    JSONListFile<KnownHost> hosts(file);
    auto flagged = host("Flagged", 2);
    flagged.addedByEmail = true;
    flagged.emailPINConfirmed = false;
    hosts.save({host("Studio", 1), flagged});
    std::string text = readText(file);
    auto j = nlohmann::json::parse(text);
    // Only the fields that are always written; the two unset flags are absent rather than null.
    EXPECT_EQ(j[0].size(), 5u);
    EXPECT_FALSE(j[0].contains("addedByEmail"));
    EXPECT_EQ(j[0]["paired"], "2025-01-31T09:15:00Z");
    // Base64 turns every three bytes into four characters with padding: 32 bytes give 44, and 65
    // give 88.
    EXPECT_EQ(j[0]["hostFingerprint"].get<std::string>().size(), 44u);
    EXPECT_EQ(j[0]["hostAgreementKey"].get<std::string>().size(), 88u);
    EXPECT_NE(text.find("\n"), std::string::npos);
    // The search for keys starts at the last brace before this name. That brace opens the second
    // host, because "relay", with its own nested object, sorts after "name".
    size_t second = text.find("\"Flagged\"");
    std::vector<size_t> positions;
    for (const char* key : {"\"addedByEmail\"", "\"emailPINConfirmed\"", "\"hostAgreementKey\"", "\"hostFingerprint\"",
                            "\"name\"", "\"paired\"", "\"relay\""})
        positions.push_back(text.find(key, text.rfind('{', second)));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    // The nested object has to be sorted as well, so its keys are looked up from the last relay
    // onwards.
    size_t relay = text.rfind("\"relay\"");
    EXPECT_LT(text.find("\"host\"", relay), text.find("\"pin\"", relay));
    EXPECT_LT(text.find("\"pin\"", relay), text.find("\"port\"", relay));
}

TEST_F(ListFileTest, NullFlagsAndUnknownKeysReadAndAreDroppedOnSave) {
    JSONListFile<KnownHost> hosts(file);
    hosts.save({host("Studio", 1)});
    auto j = nlohmann::json::parse(readText(file));
    // Null reads the same as a missing flag, and an unknown key is ignored instead of marking the
    // file as damaged.
    j[0]["emailPINConfirmed"] = nullptr;
    j[0]["futureKey"] = 7;
    writeText(file, j.dump());
    auto loaded = hosts.load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0], host("Studio", 1));
    hosts.save(loaded);
    auto again = nlohmann::json::parse(readText(file));
    EXPECT_FALSE(again[0].contains("emailPINConfirmed"));
    EXPECT_FALSE(again[0].contains("futureKey"));
    EXPECT_TRUE(damagedFiles().empty());
}

TEST_F(ListFileTest, DamagedFilesReadAsEmptyAndAreMovedAsideBeforeSaving) {
    JSONListFile<KnownHost> hosts(file);
    hosts.save({host("Studio", 1)});
    // A good file as the starting point; the two helpers work on copies, so each case breaks one
    // thing only.
    const auto valid = nlohmann::json::parse(readText(file));
    auto without = [&](const char* key) {
        auto j = valid;
        j[0].erase(key);
        return j.dump();
    };
    auto with = [&](const char* key, nlohmann::json value) {
        auto j = valid;
        j[0][key] = std::move(value);
        return j.dump();
    };
    // One unusable entry makes the whole file damaged. The cases range from broken JSON and a top
    // level that is no list to missing fields, wrong types, a port above 65535 and bytes that are
    // not UTF-8.
    const std::string damaged[] = {
        "",
        "not json",
        "{}",
        without("paired"),
        without("relay"),
        without("name"),
        with("paired", "yesterday"),
        with("paired", 1234),
        with("hostFingerprint", "no base64!"),
        with("addedByEmail", "true"),
        with("relay", nlohmann::json{{"host", "r"}, {"pin", "p"}}),
        with("relay", nlohmann::json{{"host", "r"}, {"pin", "p"}, {"port", 70000}}),
        "[{\"name\":\"\xFF\"}]",
    };
    // Plants a file, then checks that it reads as empty and is moved aside (and logged) by the next save.
    auto movedAside = [&](const std::function<void()>& plant) -> std::filesystem::path {
        // Starts from an empty folder, so only the file moved aside in this round is counted.
        std::filesystem::remove_all(file.parent_path());
        std::filesystem::create_directories(file.parent_path());
        plant();
        logged.clear();
        EXPECT_TRUE(hosts.load().empty());
        hosts.save({host("New", 2)});
        EXPECT_EQ(hosts.load(), std::vector<KnownHost>{host("New", 2)});
        auto aside = damagedFiles();
        // ASSERT macros return void and cannot be used in a lambda that returns a path, so the
        // failure is added by hand. The empty path tells the caller to skip its content check.
        if (aside.size() != 1u || logged.size() != 1u) {
            ADD_FAILURE() << aside.size() << " files aside, " << logged.size() << " lines logged";
            return {};
        }
        // The log line must name the new file, so that the old data can be found.
        EXPECT_NE(logged[0].find(aside[0].filename().string()), std::string::npos);
        return aside[0];
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        auto aside = movedAside([&] { writeText(file, text); });
        if (!aside.empty()) {
            // Moving aside keeps the bytes exactly as they were.
            EXPECT_EQ(readText(aside), text);
        }
    }
    // A file that exists but cannot be read at all (here a folder) goes aside the same way.
    auto aside = movedAside([&] { std::filesystem::create_directories(file / "inside"); });
    EXPECT_TRUE(std::filesystem::is_directory(aside / "inside"));
}

TEST_F(ListFileTest, FailedSaveLeavesTheOldFile) {
    JSONListFile<KnownHost> hosts(file);
    hosts.save({host("Studio", 1)});
    auto h = host("bad", 2);
    h.name = "\xFF";  // not UTF-8: cannot be encoded
    // Encoding fails with an exception, and the previous list must still load afterwards.
    EXPECT_THROW(hosts.save({h}), nlohmann::json::exception);
    EXPECT_EQ(hosts.load(), std::vector<KnownHost>{host("Studio", 1)});

    // The parent path is a regular file here, so the folder for the list cannot be created.
    JSONListFile<KnownHost> blocked(root / "plainfile" / "hosts.json");
    writeText(root / "plainfile", "x");
    EXPECT_THROW(blocked.save({host("Studio", 1)}), std::filesystem::filesystem_error);
}
