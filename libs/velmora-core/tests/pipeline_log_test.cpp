/*
 * Exercises the run's log file and the helpers that print to the terminal. The fixture fixes the
 * clock and supplies a folder that does not exist yet, so the tests can compare complete log
 * lines. Appending returns an error when the log cannot be written; the stage wrappers turn that
 * into a warning on stderr, and the panic writer drops it. Several tests plant something unusual
 * at the log's name and then check that nothing outside the run folder has changed. The Display
 * tests need no fixture and cover shortening and escaping of text.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "velmora/core/clock.hpp"
#include "velmora/core/console.hpp"
#include "velmora/core/pipeline_log.hpp"
#include "velmora/core/unicode.hpp"
#include "velmora/testsupport/temp_dir.hpp"

using namespace velmora::core;
namespace fs = std::filesystem;

namespace {

// Each test gets a new fixture object, and so its own temporary folder. The clock is global to the
// process, which is why it has to be set before and replaced after every test.
class PipelineLog : public ::testing::Test {
protected:
    void SetUp() override {
        // The extra 900 ms show that log times are cut to whole seconds: the lines carry
        // 1700000000, not 1700000001.
        set_clock([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000900)); });
    }
    void TearDown() override {
        set_clock({});
    }
    // Reads the bytes unchanged. If the file cannot be opened the result is an empty string, so a
    // missing log and an empty one look the same here.
    std::string read_log(const fs::path& folder) {
        std::ifstream in(folder / "pipeline.log", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Must be declared before dir_, whose initializer uses it; members are initialized in
    // declaration order.
    velmora::testsupport::TempDir tmp_;
    fs::path dir_ = tmp_ / "run";  // not made yet: the log makes it
};

}  // namespace

TEST_F(PipelineLog, AppendsTimestampedLinesCreatingFolders) {
    const auto folder = dir_ / "a" / "b_output";
    ASSERT_TRUE(append_pipeline_log(folder, "process-native started version=0.4.26"));
    // A message is written as it is, so only its first line gets a timestamp.
    ASSERT_TRUE(append_pipeline_log(folder, "two\nlines"));
    EXPECT_EQ(read_log(folder),
              "[1700000000] process-native started version=0.4.26\n"
              "[1700000000] two\nlines\n");
}

TEST_F(PipelineLog, ClockBeforeEpochWritesZero) {
    // Replaces the clock from SetUp. A time 100 seconds before the epoch is written as 0, not as a
    // negative number.
    set_clock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(-100)); });
    ASSERT_TRUE(append_pipeline_log(dir_, "x"));
    EXPECT_EQ(read_log(dir_), "[0] x\n");
}

TEST_F(PipelineLog, FileWhereFolderShouldBeIsAnIoError) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "blocker") << "x";
    const auto result = append_pipeline_log(dir_ / "blocker", "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::Io);

    ::testing::internal::CaptureStderr();
    append_pipeline_log_or_warn(dir_ / "blocker", "x");
    // The stage's own warning comes first on stderr, and the failed append then adds a second one.
    warn_stage(dir_ / "blocker", "episode markers skipped");
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("warning: failed to append pipeline.log: I/O error at ", 0), 0u) << err;
    EXPECT_NE(err.find("\nwarning: episode markers skipped\nwarning: failed to append pipeline.log: "),
              std::string::npos)
        << err;
}

// What stands at the log's name decides whether the run may append there: only a plain file is
// used, and what lies behind a link or a special file is left as it was.
TEST_F(PipelineLog, OnlyARegularFileAtTheNameIsAppendedTo) {
    const fs::path outside = tmp_ / "outside.rc";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        const char* reason;  // empty: the append succeeds
    };
    // Each plant function puts one kind of entry at the log's name, and the reason is a piece of
    // the expected error text. The FIFO case also shows that the append does not hang, since a
    // blocking open for writing would wait for a reader.
    const Case cases[] = {
        {"plain file", [](const fs::path& log) { std::ofstream(log) << "[1] earlier\n"; }, ""},
        {"link to a file outside", [&](const fs::path& log) { fs::create_symlink(outside, log); }, "is a symbolic link"},
        {"dangling link", [&](const fs::path& log) { fs::create_symlink(tmp_ / "made-by-link", log); },
         "is a symbolic link"},
        {"FIFO without a reader", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
         "not a regular file"},
        {"folder", [](const fs::path& log) { fs::create_directory(log); }, "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the folder deletes a planted link but not its target, so the outside file is
        // rewritten separately to start each case with known content.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(outside, std::ios::trunc) << "export KEEP=1\n";
        c.plant(dir_ / "pipeline.log");
        const auto result = append_pipeline_log(dir_, "gateway said: bad token\nsecond line");
        if (std::string_view(c.reason).empty()) {
            ASSERT_TRUE(result) << result.error().display();
            EXPECT_EQ(read_log(dir_), "[1] earlier\n[1700000000] gateway said: bad token\nsecond line\n");
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, ErrorKind::Io);
            EXPECT_NE(result.error().display().find(c.reason), std::string::npos) << result.error().display();
        }
        std::ifstream in(outside);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "export KEEP=1\n");
        // Opening a dangling link with permission to create would make its target, so the target
        // must still be absent.
        EXPECT_FALSE(fs::exists(tmp_ / "made-by-link"));
    }

    // A FIFO with a reader opens, but is still no log: nothing reaches the reader.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const auto fifo = dir_ / "pipeline.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer. With a reader in place a writer's open
    // can succeed, so the refusal has to come from the file's type.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto result = append_pipeline_log(dir_, "x");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find("not a regular file"), std::string::npos);
    char byte = 0;
    // Zero means that no writer is left and -1 that no data is waiting; a result of 1 would mean a
    // byte had got through.
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);

    // The stage's wrapper turns the refusal into its warning and goes on.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::create_symlink(outside, dir_ / "pipeline.log");
    ::testing::internal::CaptureStderr();
    warn_stage(dir_, "episode markers skipped");
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("warning: failed to append pipeline.log: "), std::string::npos) << err;
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "export KEEP=1\n");
}

// A second hard link of the log (to a file outside, say) would carry the run's lines there: the
// name gets a fresh file of its own, with one warning, and the other link keeps what it had.
TEST_F(PipelineLog, AHardLinkedLogIsReplacedByAFileOfItsOwn) {
    fs::create_directories(dir_);
    const fs::path outside = tmp_ / "outside.rc";
    std::ofstream(outside) << "export KEEP=1\n";
    // A hard link is a regular file like any other, so the file type gives no hint of it; the link
    // count does.
    fs::create_hard_link(outside, dir_ / "pipeline.log");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(append_pipeline_log(dir_, "gateway said: bad token"));
    // The second append finds a file with a single link, so the replacement warning is not
    // repeated.
    warn_stage(dir_, "episode markers skipped");
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_log(dir_), "[1700000000] gateway said: bad token\n[1700000000] warning: episode markers skipped\n");
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "export KEEP=1\n");
    EXPECT_EQ(fs::hard_link_count(dir_ / "pipeline.log"), 1u);
    EXPECT_EQ(err, "warning: " + (dir_ / "pipeline.log").string() +
                       " had another hard link; replaced it with a new file (the other link keeps its content)\n"
                       "warning: episode markers skipped\n");
}

TEST_F(PipelineLog, WarnStageWritesBothPlaces) {
    ::testing::internal::CaptureStderr();
    warn_stage(dir_, "delivery: 分镜表 missing");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: delivery: 分镜表 missing\n");
    EXPECT_EQ(read_log(dir_), "[1700000000] warning: delivery: 分镜表 missing\n");
}

TEST_F(PipelineLog, PanicReportCutAtThreeHundredCharacters) {
    std::string report = "src/stage.cpp:12: ";
    while (char_count(report) < 400) report += "崩";
    log_panic_to_pipeline(dir_, report);
    const auto log = read_log(dir_);
    const std::string prefix = "[1700000000] process-native panic: ";
    ASSERT_EQ(log.rfind(prefix, 0), 0u);
    // Drops the prefix and the final line feed, neither of which counts towards the 300
    // characters.
    const auto body = log.substr(prefix.size(), log.size() - prefix.size() - 1);
    // The limit counts characters, not bytes: 18 ASCII characters and 282 of three bytes each make
    // 300 characters in 864 bytes.
    EXPECT_EQ(char_count(body), 300u);
    EXPECT_TRUE(is_valid_utf8(body));
    EXPECT_EQ(log.back(), '\n');
    // A failing append is silent.
    ::testing::internal::CaptureStderr();
    // The folder exists by now because the first panic report created it.
    std::ofstream(dir_ / "file") << "x";
    log_panic_to_pipeline(dir_ / "file", "boom");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Display, TruncateAndMissing) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // The limit includes the three dots: ten letters with a limit of 8 keep five, and 26 Chinese
    // characters with a limit of 25 keep 22. Text that fits exactly is left alone.
    const Case cases[] = {
        {"abcdefghij", 8, "abcde..."},
        {"abcdefgh", 8, "abcdefgh"},
        {"", 3, ""},
        {"abcd", 3, "..."},
        {"一二三四五六七八九十一二三四五六七八九十一二三四五六", 25, "一二三四五六七八九十一二三四五六七八九十一二..."},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_display(c.text, c.max), c.expected) << c.text;
    EXPECT_EQ(path_or_missing(std::nullopt), "missing");
    EXPECT_EQ(path_or_missing(fs::path("/usr/bin/ffmpeg")), "/usr/bin/ffmpeg");
}

TEST(Display, ControlCharactersAreEscapedForTheTerminal) {
    // Escapes show the code point, so U+009B, stored as C2 9B, becomes \x9b. Tabs stay, and so do
    // bytes that are not UTF-8. The NUL case passes its length because a plain literal would end
    // at the NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"layer1\x1b]0;owned\x07", "layer1\\x1b]0;owned\\x07"},
        {"tab\tstays", "tab\tstays"},
        {"a\nb\rc", "a\\x0ab\\x0dc"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"c1 \xc2\x9b" "2J", "c1 \\x9b2J"},
        {"中文 é ok", "中文 é ok"},
        {"bad \xff\xfe utf8", "bad \xff\xfe utf8"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(terminal_text(text), shown) << text;

    // A printed line keeps its own line feeds and escapes the rest.
    ::testing::internal::CaptureStdout();
    print_line("one\ntwo\x1b[2J\tend");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "one\ntwo\\x1b[2J\tend\n");
}
