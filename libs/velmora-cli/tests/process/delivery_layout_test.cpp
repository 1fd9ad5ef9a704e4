/*
 * Checks that a run's script and storyboard are planned, published and recovered as one product
 * folder. The fixture supplies a throwaway video and output root; `plan` computes the paths,
 * `prepared` fills the run's work folder, and `publish_delivery` turns that into `ep1_output`,
 * which the helpers then read back from disk. State travels through the file system and the
 * `VELMORA_TEST_PUBLISH_*` variables, so loops that need a fresh start remove the root first. The
 * kill tests give the same inputs to a separate probe process, kill it, and let a later
 * publication in this process clean up.
 */
#include "velmora/cli/process/delivery_layout.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "common/child_process.hpp"
#include "common/engine_fixture.hpp"
#include "velmora/core/io.hpp"
#include "velmora/testsupport/scoped_env.hpp"
#include "velmora/testsupport/temp_dir.hpp"

namespace velmora::cli {
namespace {

using testing::read_file;
using testing::write_file;

// GoogleTest builds a new fixture object for each test, so the folder and variables below are not
// shared between tests.
class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        video = dir / "videos" / "ep1.mp4";
        // Planning needs the video to exist but does not decode it, so a line of text will do.
        write_file(video, "not really a video");
        // The root is named but not created; the tests that check planning leaves the disk alone
        // depend on that.
        root = dir / "out";
    }

    DeliveryLayout plan(const std::string& run_id) {
        // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot stand in a
        // function that returns a layout.
        auto layout = plan_delivery_layout(video, root, run_id);
        EXPECT_TRUE(layout) << layout.error().display();
        return *layout;
    }

    // Fills the run's work folder with the two sources the publication copies.
    DeliveryLayout prepared(const std::string& run_id, const std::string& marker) {
        auto layout = plan(run_id);
        write_file(layout.work_dir / "ep1+拉片.md", "script " + marker);
        // The storyboard changes its name on the way: `breakdown.csv` in the work folder becomes
        // `ep1+分镜表.csv` in the product. The annotations file written next is not published, which
        // the exact name check in `expect_complete_product` proves.
        write_file(layout.work_dir / "breakdown.csv", "csv " + marker);
        write_file(layout.work_dir / "shot_annotations.json", "[]");
        return layout;
    }

    // Directory order is unspecified, so names go into a set that can be compared as a whole.
    // Hidden entries are included, which is how staging and backup folders get noticed.
    std::set<std::string> names_in(const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    }

    // The product is whole: exactly the two files, from one publication.
    void expect_complete_product(const std::set<std::string>& allowed_markers) {
        const fs::path product = root / "ep1_output";
        // A fatal failure here leaves this helper, not the calling test, but it does keep
        // `names_in` from iterating over a missing folder.
        ASSERT_TRUE(fs::is_directory(product));
        EXPECT_EQ(names_in(product), (std::set<std::string>{"ep1+分镜表.csv", "ep1+拉片.md"}));
        const std::string script = read_file(product / "ep1+拉片.md");
        // The marker is whatever follows "script ", so "script two" gives "two". The storyboard
        // must then read "csv two"; a script from one publication beside a storyboard from another
        // fails even when both markers are allowed.
        const std::string marker = script.substr(std::string("script ").size());
        EXPECT_TRUE(allowed_markers.count(marker)) << script;
        EXPECT_EQ(read_file(product / "ep1+分镜表.csv"), "csv " + marker);
    }

    // Only the product and the work root may remain directly under the root, so a staging or
    // backup folder such as `.ep1_output.staging-…` is reported by name.
    void expect_no_leftovers() {
        for (const auto& name : names_in(root))
            EXPECT_TRUE(name == "ep1_output" || name == ".velmora-work") << "left behind: " << name;
    }

    // Declared first and therefore destroyed last, after the members that refer to paths inside
    // it.
    testsupport::TempDir dir;
    testsupport::ScopedEnv env;
    fs::path video;
    fs::path root;
};

TEST_F(DeliveryTest, LayoutPathsAndRunIds) {
    const auto layout = plan("run-1");
    const fs::path canonical_root = root;
    EXPECT_EQ(layout.video_stem, "ep1");
    EXPECT_EQ(layout.delivery_dir, canonical_root / "ep1_output");
    EXPECT_EQ(layout.work_root, canonical_root / ".velmora-work");
    EXPECT_EQ(layout.run_dir, canonical_root / ".velmora-work" / "runs" / "run-1");
    // The work folder carries the same last name as the delivery folder but sits under the run's
    // own folder, so two runs do not share sources.
    EXPECT_EQ(layout.work_dir, layout.run_dir / "ep1_output");
    EXPECT_EQ(layout.final_script, layout.delivery_dir / "ep1+拉片.md");
    EXPECT_EQ(layout.storyboard, layout.delivery_dir / "ep1+分镜表.csv");
    EXPECT_EQ(layout.index_path, layout.work_root / "index.json");
    EXPECT_FALSE(fs::exists(root)) << "planning creates nothing";

    // An id like 20300102T030405Z-0a1b2c3d fits: UTC date and time, then eight lowercase hex
    // digits.
    const std::regex generated(R"(\d{8}T\d{6}Z-[0-9a-f]{8})");
    // No id and an id of spaces alone both lead to a generated one.
    for (const std::optional<std::string> id : {std::optional<std::string>{}, std::optional<std::string>{"   "}}) {
        auto g = plan_delivery_layout(video, root, id);
        ASSERT_TRUE(g);
        EXPECT_TRUE(std::regex_match(g->run_id, generated)) << g->run_id;
    }
    // An id with other characters is kept exactly as given; its outer spaces are not trimmed.
    EXPECT_EQ(plan(" padded ").run_id, " padded ");
}

TEST_F(DeliveryTest, RelativeOutputRootFollowsTheCurrentFolder) {
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    auto layout = plan_delivery_layout(video, "rel/out", std::string("r"));
    // Restored before the assertions, since a fatal one would return with the whole test process
    // still in the temporary folder. It also shows that the planned root was made absolute at
    // planning time.
    fs::current_path(before);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->output_root, dir.path() / "rel/out");
}

TEST_F(DeliveryTest, RunIdsThatLeaveTheWorkRootAreRefused) {
    // The ids would become a path component, so dot names, both kinds of slash and control
    // characters are refused. The \x01 literal is split from "b" because a hex escape takes as
    // many hex digits as follow, and "\x01b" would be the single character 0x1b.
    for (const std::string bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", std::string("a\x01") + "b", "a\nb"}) {
        auto layout = plan_delivery_layout(video, root, bad);
        EXPECT_FALSE(layout) << "accepted [" << bad << "]";
    }
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(DeliveryTest, MissingVideoOrSourceIsAnError) {
    auto missing = plan_delivery_layout(dir / "nope.mp4", root, std::string("r"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("nope.mp4"), std::string::npos);

    auto layout = plan("r1");
    // With the storyboard present, the script is the one source that can be missing.
    write_file(layout.work_dir / "breakdown.csv", "csv");
    auto no_script = publish_delivery(layout);
    ASSERT_FALSE(no_script);
    EXPECT_EQ(no_script.error().display(), "missing final script: " + (layout.work_dir / "ep1+拉片.md").string());
    write_file(layout.work_dir / "ep1+拉片.md", "s");
    fs::remove(layout.work_dir / "breakdown.csv");
    // A folder of the right name is not enough: the storyboard has to be a file, and the error is
    // the same as for a missing one.
    fs::create_directories(layout.work_dir / "breakdown.csv");
    auto no_board = publish_delivery(layout);
    ASSERT_FALSE(no_board);
    EXPECT_EQ(no_board.error().display(), "missing storyboard: " + (layout.work_dir / "breakdown.csv").string());
    // Both refusals came before a product folder was made.
    EXPECT_FALSE(fs::exists(layout.delivery_dir));
}

TEST_F(DeliveryTest, PublicationsReplaceTheProductWholeAndIndexEveryRun) {
    // The exchange pass has to come first: the variable set for the second pass is not unset in
    // this loop.
    for (const bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "atomic exchange" : "two renames");
        if (!exchange) env.set("VELMORA_TEST_PUBLISH_NO_EXCHANGE", "1");
        // Without this the second pass would start by replacing the first pass's product instead
        // of creating one.
        fs::remove_all(root);
        auto first = prepared("r1", "one");
        auto published = publish_delivery(first);
        ASSERT_TRUE(published) << published.error().display();
        EXPECT_EQ(published->final_script, first.final_script);
        EXPECT_EQ(published->storyboard, first.storyboard);
        expect_complete_product({"one"});
        // The next publication swaps the folder as a whole rather than merging into it, so this
        // extra file must be gone when the exact names are checked again.
        write_file(root / "ep1_output" / "my-notes.txt", "added by the user");

        auto second = prepared("r2", "two");
        ASSERT_TRUE(publish_delivery(second));
        expect_complete_product({"two"});
        expect_no_leftovers();

        auto index = core::read_json_checked(first.index_path);
        ASSERT_TRUE(index);
        EXPECT_EQ((*index)["schema_version"], 1);
        // Publishing r2 adds its record beside r1's, although the product of r1 has been replaced.
        ASSERT_EQ((*index)["runs"].size(), 2u);
        const auto& record = (*index)["runs"]["r2"];
        EXPECT_EQ(record["delivery_dir"], (root / "ep1_output").string());
        EXPECT_EQ(record["work_dir"], second.work_dir.string());
        EXPECT_EQ(record["video_stem"], "ep1");
        // The fraction may be absent or have 3, 6 or 9 digits, and the offset must be written out:
        // 2030-01-02T03:04:05.123+00:00 matches, the same time ending in Z does not.
        EXPECT_TRUE(std::regex_match(record["exported_at_utc"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
            << record["exported_at_utc"];
        EXPECT_TRUE((*index)["runs"].contains("r1"));
    }
}

TEST_F(DeliveryTest, AnUnreadableIndexIsKeptAsideNotLost) {
    auto layout = prepared("r1", "one");
    // Broken JSON must not stop the publication: a new index starts with this run alone, and the
    // old bytes survive under a `index.json.corrupt-` name.
    write_file(layout.index_path, "{not json");
    ASSERT_TRUE(publish_delivery(layout));
    auto index = core::read_json_checked(layout.index_path);
    ASSERT_TRUE(index);
    EXPECT_EQ((*index)["runs"].size(), 1u);
    int kept = 0;
    for (const auto& e : fs::directory_iterator(layout.work_root)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("index.json.corrupt-")) {
            ++kept;
            EXPECT_EQ(read_file(e.path()), "{not json");
        }
    }
    EXPECT_EQ(kept, 1);

    // A document of another shape is set aside the same way; other top-level keys of a good one stay.
    write_file(layout.index_path, R"({"runs": {"old": {}}, "schema_version": 1, "extra": true})");
    ASSERT_TRUE(publish_delivery(prepared("r2", "two")));
    index = core::read_json_checked(layout.index_path);
    EXPECT_EQ((*index)["extra"], true);
    EXPECT_TRUE((*index)["runs"].contains("old"));
}

// A link planted at the index's lock name is not followed: the publication fails naming the lock,
// and nothing appears where the link points, nor a product, nor an index.
TEST_F(DeliveryTest, ALinkAtTheIndexLockNameFailsThePublication) {
    for (const bool target_exists : {false, true}) {
        SCOPED_TRACE(target_exists ? "link to another file" : "link to nowhere");
        fs::remove_all(root);
        auto layout = prepared("r1", "one");
        const fs::path lock = layout.index_path.string() + ".lock";
        // The target lies outside the output root, so removing the root between passes does not
        // touch it and a followed link would show up here.
        const fs::path target = dir / (target_exists ? "planted.txt" : "nowhere.txt");
        if (target_exists) write_file(target, "someone else's");
        else fs::remove(target);
        fs::create_symlink(target, lock);

        auto published = publish_delivery(layout);
        ASSERT_FALSE(published);
        EXPECT_EQ(published.error().path, lock);
        EXPECT_NE(published.error().display().find(lock.string()), std::string::npos) << published.error().display();
        // The link must also still be there: the publication neither replaces nor deletes it.
        EXPECT_TRUE(fs::is_symlink(lock));
        if (target_exists) EXPECT_EQ(read_file(target), "someone else's");
        else EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_FALSE(fs::exists(layout.delivery_dir));
        EXPECT_FALSE(fs::exists(layout.index_path));
    }
}

TEST_F(DeliveryTest, AnInterruptedSwapIsRepairedAndLeftoversRemoved) {
    auto layout = prepared("r1", "one");
    ASSERT_TRUE(publish_delivery(layout));
    // As a kill between the two renames leaves it: no product, the old one in a backup.
    const fs::path backup = root / ".ep1_output.backup-11111111-2222-3333-4444-555555555555";
    fs::rename(root / "ep1_output", backup);
    // An unfinished staging folder is added too, so one repair has to restore the backup and
    // remove the staging copy.
    fs::create_directories(root / ".ep1_output.staging-66666666-2222-3333-4444-555555555555");
    repair_interrupted_delivery(layout);
    expect_complete_product({"one"});
    expect_no_leftovers();

    // A leftover of another product in the same root is not touched.
    fs::create_directories(root / ".ep2_output.staging-x");
    // Clean-up goes by the product's own name. This folder is created after the leftover check
    // above, which would have reported it.
    ASSERT_TRUE(publish_delivery(prepared("r2", "two")));
    EXPECT_TRUE(fs::exists(root / ".ep2_output.staging-x"));
}

// The publication killed at its pause points, then at random moments: the product folder is
// always complete, old or new, and the next publication cleans up.
class DeliveryKillTest : public DeliveryTest {
protected:
    // A separate process is needed because SIGKILL cannot be caught and would end the test itself.
    // It receives the same video, root and run id that `plan` used, so both sides mean the same
    // folders.
    testing::Child start_probe(const DeliveryLayout& layout) {
        return testing::Child({VELMORA_PUBLISH_PROBE_PATH, video.string(), root.string(), layout.run_id});
    }
};

TEST_F(DeliveryKillTest, KillAtEachPausePointKeepsACompleteProduct) {
    struct Case {
        const char* point;
        bool exchange;
    };
    // The pause points differ by method: "swapped" is tried with the exchange and
    // "between-renames" with the two renames, while "staged" is tried with both.
    for (const Case c : {Case{"staged", true}, Case{"swapped", true}, Case{"staged", false}, Case{"between-renames", false}}) {
        SCOPED_TRACE(std::string(c.point) + (c.exchange ? " exchange" : " renames"));
        fs::remove_all(root);
        ASSERT_TRUE(publish_delivery(prepared("r1", "old")));
        auto next = prepared("r2", "new");
        // Held by pointer so that the variables can be dropped in mid-test: they must be set when
        // the probe starts and gone before this process publishes r3.
        auto probe_env = std::make_unique<testsupport::ScopedEnv>();
        probe_env->set("VELMORA_TEST_PUBLISH_PAUSE", c.point);
        if (!c.exchange) probe_env->set("VELMORA_TEST_PUBLISH_NO_EXCHANGE", "1");
        else probe_env->unset("VELMORA_TEST_PUBLISH_NO_EXCHANGE");
        testing::Child probe = start_probe(next);
        probe_env.reset();  // only the probe pauses
        // Reads exactly the announcement, 23 + 6 + 1 = 30 bytes for "staged". Once it has arrived
        // the probe is known to be at the pause point, so the kill does not depend on timing.
        const std::string said = probe.read_stdout(std::string("[test] publish paused: ").size() + std::strlen(c.point) + 1);
        ASSERT_EQ(said, std::string("[test] publish paused: ") + c.point + "\n");
        ::kill(probe.pid(), SIGKILL);
        probe.finish();
        if (std::string(c.point) == "between-renames") {
            EXPECT_FALSE(fs::exists(root / "ep1_output"));  // what the repair is for
        } else {
            expect_complete_product({"old", "new"});
        }
        // Has to succeed from whatever the kill left, including a root with no product folder at
        // all.
        ASSERT_TRUE(publish_delivery(prepared("r3", "third")));
        expect_complete_product({"third"});
        expect_no_leftovers();
    }
}

TEST_F(DeliveryKillTest, KillAtRandomMomentsKeepsACompleteProduct) {
    // A first product must exist, since the rounds below accept an old or a new one but not an
    // absent one. The two-rename variable is not set here: a kill between renames does leave a
    // gap.
    ASSERT_TRUE(publish_delivery(prepared("r0", "r0")));
    // A fixed seed repeats the same delays on each run; where in the publication the kill lands
    // still varies with scheduling.
    std::mt19937 random(20261217);
    std::set<std::string> published{"r0"};
    for (int round = 1; round <= 12; ++round) {
        const std::string id = "r" + std::to_string(round);
        auto next = prepared(id, id);
        testing::Child probe = start_probe(next);
        // Waits 0 to 19999 microseconds, so a kill may come before, during or after the swap.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        ::kill(probe.pid(), SIGKILL);
        probe.finish();
        // Whether this round got as far as the swap is unknown, so its marker joins the allowed
        // ones and earlier ones stay: after several early kills the product may be a few rounds
        // old.
        published.insert(id);
        // A kill before the swap leaves the old product, after it the new one; never nothing.
        expect_complete_product(published);
    }
    // One undisturbed publication must clear what all twelve killed rounds left behind.
    ASSERT_TRUE(publish_delivery(prepared("last", "last")));
    expect_complete_product({"last"});
    expect_no_leftovers();
}

}  // namespace
}  // namespace velmora::cli
