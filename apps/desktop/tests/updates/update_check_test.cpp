/*
 * Exercises the update check against a simulated gateway, along with the small helpers behind it:
 * install id validation, request headers and build text. The fixture points the check at the
 * simulator through a .env file; tests script a reply where they need one, run check_for_update,
 * then look at the result and the recorded request. The install id is followed in two places, its
 * file in the data folder and the x-velmora-install header. Requests pile up in the simulator
 * during a test, so reading them by index depends on how many checks ran since the last clear.
 */
#include "velmora/desktop/updates/update_check.hpp"

#include <gtest/gtest.h>

#include "auth/account_fixture.hpp"

namespace velmora::desktop {
namespace {

using core::Json;
using testing::AccountTest;
using testing::GatewaySim;
using testing::Reply;
using testing::Route;

// The length test comes first so that indexes 14 and 19 are in range. In the 8-4-4-4-12 layout
// they hold the version digit and the variant digit: 0f8fad5b-d9cb-469f-a165-70867728950e has 4
// and a there.
bool is_lower_v4(const std::string& id) {
    if (id.size() != 36 || id[14] != '4') return false;
    if (id.find_first_not_of("0123456789abcdef-") != std::string::npos) return false;
    return std::string("89ab").find(id[19]) != std::string::npos;
}

TEST(InstallId, UuidForms) {
    // The near misses each break one rule: the all-zero id, a digit short, a g among the hex
    // digits. The row ending in a dash has 36 characters, 32 digits and four dashes, so only the
    // dash positions can rule it out.
    struct Case {
        std::string text;
        bool usable;
    } cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", true},
        {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", true},
        {"0f8fad5bd9cb469fa16570867728950e", true},
        {"00000000-0000-0000-0000-000000000000", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"0f8fad5bd9cb-469f-a165-70867728950e-", false},
        {"hello", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_usable_install_id(c.text), c.usable) << c.text;
}

TEST(UpdateHeaders, FiveInOrder) {
    const auto h = update_headers("id-1", "linux");
    // A list of pairs is compared, so the order and the letter case of the names count as well as
    // the values.
    const std::vector<std::pair<std::string, std::string>> expected = {{"x-velmora-client-version", "0.4.26"},
                                                                       {"X-Velmora-Install", "id-1"},
                                                                       {"X-Velmora-Version", "0.4.26"},
                                                                       {"X-Velmora-Platform", "linux"},
                                                                       {"X-Velmora-Package-Revision", "1"}};
    EXPECT_EQ(h.entries(), expected);
}

TEST(UpdateBuild, TextOfTheBuildMember) {
    // Numbers become their decimal text and strings pass through unchanged; a boolean or an absent
    // member falls back to "0".
    const Json twelve = 12, half = 2.5, text = "7", flag = true;
    EXPECT_EQ(build_text(&twelve), "12");
    EXPECT_EQ(build_text(&half), "2.5");
    EXPECT_EQ(build_text(&text), "7");
    EXPECT_EQ(build_text(&flag), "0");
    EXPECT_EQ(build_text(nullptr), "0");
}

class UpdateCheck : public AccountTest {
protected:
    // The slash added after the base URL must not end up doubled: the request target checked below
    // is exactly /api/updates/latest.
    UpdateCheck() {
        // The .env of the data folder names the gateway; the check loads it.
        write_env("VELMORA_PROXY_URL=" + sim.base_url() + "/\n");
    }
    std::filesystem::path id_path() const { return dir / "data" / "install-id"; }
};

TEST_F(UpdateCheck, NewerVersionWithAFreshInstallId) {
    // The padded version has to come back trimmed, and neither build nor notes may show up in the
    // resulting JSON.
    sim.set_latest_update(Json{{"version", " 0.4.27 "}, {"build", 3}, {"notes", "x"}});
    const auto info = check_for_update(settings);
    ASSERT_TRUE(info);
    EXPECT_EQ(core::to_json_compact(info->to_json()), R"({"version":"0.4.27","selfUpdate":false})");
    const std::string id = testsupport::read_file(id_path());
    EXPECT_TRUE(is_lower_v4(id)) << id;
    const auto req = sim.requests(Route::UpdatesLatest).at(0);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/api/updates/latest");
    EXPECT_EQ(req.header("x-velmora-client-version"), "0.4.26");
    EXPECT_EQ(req.header("x-velmora-install"), id);
    EXPECT_EQ(req.header("x-velmora-version"), "0.4.26");
    EXPECT_EQ(req.header("x-velmora-platform"), "linux");
    EXPECT_EQ(req.header("x-velmora-package-revision"), "1");
    EXPECT_FALSE(req.header("authorization"));

    // The same id is sent again.
    (void)check_for_update(settings);
    // Nothing was cleared in between, so index 1 is the second check's request.
    EXPECT_EQ(sim.requests(Route::UpdatesLatest).at(1).header("x-velmora-install"), id);
}

TEST_F(UpdateCheck, StoredIdsSentAsStoredOrReplaced) {
    struct Case {
        std::string stored;
        std::optional<std::string> sent;  // none: a new lower-case v4 id
    } cases[] = {
        {"{0F8FAD5B-D9CB-469F-A165-70867728950E}\n", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
        {"00000000-0000-0000-0000-000000000000", std::nullopt},
        {"0f8fad5b-d9cb-469f", std::nullopt},
        {"\xff\xfe", std::nullopt},
    };
    for (const auto& c : cases) {
        // Clearing first makes at(0) the request of this case rather than of the first one.
        sim.clear_requests();
        // Rewritten for each case, because the check may have replaced the file's content in the
        // case before.
        testsupport::write_file(id_path(), c.stored);
        (void)check_for_update(settings);
        const auto sent = sim.requests(Route::UpdatesLatest).at(0).header("x-velmora-install").value_or("");
        if (c.sent) {
            EXPECT_EQ(sent, *c.sent);
            // A usable id leaves the file byte for byte as it was. In the first case the file
            // keeps its final newline while the header carries the id without it.
            EXPECT_EQ(testsupport::read_file(id_path()), c.stored);
        } else {
            EXPECT_TRUE(is_lower_v4(sent)) << sent;
            // The replacement must reach the file as well as the header, with nothing added such
            // as a newline.
            EXPECT_EQ(testsupport::read_file(id_path()), sent);
        }
    }
}

TEST_F(UpdateCheck, NothingNewerOrAnyFailureIsNull) {
    settings.timeout_scale = 0.05;  // the delayed reply must outlast the client
    struct Case {
        const char* name;
        Reply reply;
    } cases[] = {
        {"same version", Reply::json(200, Json{{"version", "0.4.26"}, {"build", nullptr}})},
        {"array", Reply::json(200, Json::array({"0.5"}))},
        {"version number", Reply::json(200, Json{{"version", 1}})},
        {"204", Reply::text(204, "")},
        {"500", Reply::json(500, Json{{"version", "9.9"}})},
        {"not json", Reply::text(200, "0.5")},
        {"build -1", Reply::json(200, Json{{"version", "0.4.27"}, {"build", "-1"}})},
        {"dropped", Reply::dropped()},
    };
    for (auto& c : cases) {
        // One reply is queued per check. The 500 reply carries version 9.9, so its status alone
        // must be enough to discard it.
        sim.queue(Route::UpdatesLatest, c.reply);
        EXPECT_FALSE(check_for_update(settings)) << c.name;
    }
    // With a scale of 0.05 the 5 s limit shrinks to 0.25 s, so a 3 s delay is well past it and the
    // newer version 0.5 never counts.
    sim.queue(Route::UpdatesLatest, Reply::json(200, Json{{"version", "0.5"}}).after(std::chrono::seconds(3)));
    EXPECT_FALSE(check_for_update(settings));  // past the shortened 5 s

    write_env("VELMORA_PROXY_URL=" + GatewaySim::refused_url() + "\n");
    EXPECT_FALSE(check_for_update(settings));
}

TEST_F(UpdateCheck, AnUnwritableIdIsStillSent) {
    block_data_dir();
    // The .env sits in the data folder that was just blocked, so the gateway is named through the
    // environment instead.
    env.set("VELMORA_PROXY_URL", sim.base_url());
    sim.set_latest_update(Json{{"version", "0.4.26"}, {"build", 1}});
    const auto info = check_for_update(settings);
    ASSERT_TRUE(info);
    // The running version with build 1 still counts as an update, whereas the same version with a
    // null build gave none in the test above.
    EXPECT_EQ(info->version, "0.4.26");
    EXPECT_TRUE(is_lower_v4(sim.requests(Route::UpdatesLatest).at(0).header("x-velmora-install").value_or("")));
}

TEST(SelfUpdate, FixedAnswers) {
    EXPECT_EQ(app_update_readiness(), "not-supported");
    EXPECT_EQ(start_app_update().error(), "not-supported");
    EXPECT_EQ(install_app_update().error(), "failed");
    EXPECT_EQ(readiness_error(UpdateReadiness::Ok), "ok");
    EXPECT_EQ(readiness_error(UpdateReadiness::NotInApplications), "not-in-applications");
    EXPECT_EQ(install_error(AppUpdateError::NotWritable), "not-writable");
    // Cancelling has no result to compare; the call just has to return.
    cancel_app_update();
}

}  // namespace
}  // namespace velmora::desktop
