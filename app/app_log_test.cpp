#include "app_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

int log_line(app_log_t& log, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = log.write(format, args);
    va_end(args);
    return n;
}

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class AppLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/bd-applog-XXXXXX";
        root_ = mkdtemp(pattern);
        program_ = root_ + "/bin";
        fs::create_directories(program_);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string root_, program_;
};

TEST_F(AppLog, WritesPrefixedLinesBesideTheProgramWithPrivateMode)
{
    fs::create_directories(root_ + "/logs");
    app_log_t log;
    ASSERT_TRUE(log.open(program_, root_ + "/fallback"));
    EXPECT_EQ(fs::canonical(log.path()), fs::path(root_ + "/logs/beamdock-problem.log"));
    EXPECT_GT(log_line(log, "teardown mediatype: %d", 96), 0);
    EXPECT_GT(log_line(log, "second"), 0);
    log.close();

    const std::string text = read_all(root_ + "/logs/beamdock-problem.log");
    const std::regex line(R"(\[\d{1,2}-\d{1,2}-\d\d:\d\d:\d\d:\d\d\d\]\[\d+\]teardown mediatype: 96\r\n)"
                          R"(\[\d{1,2}-\d{1,2}-\d\d:\d\d:\d\d:\d\d\d\]\[\d+\]second\r\n)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_EQ(mode_of(root_ + "/logs/beamdock-problem.log"), 0600u);
    EXPECT_FALSE(fs::exists(root_ + "/fallback"));
}

TEST_F(AppLog, MissingLogsFolderFallsBackToPrivateStateFolder)
{
    const std::string fallback = root_ + "/state/vexo/logs";
    app_log_t log;
    ASSERT_TRUE(log.open(program_, fallback));
    EXPECT_EQ(log.path(), fallback + "/beamdock-problem.log");
    EXPECT_EQ(mode_of(fallback), 0700u);
    EXPECT_GT(log_line(log, "x"), 0);
    log.close();
    EXPECT_EQ(mode_of(log.path()), 0600u);
    EXPECT_FALSE(fs::exists(root_ + "/logs"));
}

TEST_F(AppLog, NothingWritableDropsEveryLine)
{
    app_log_t log;
    EXPECT_FALSE(log.open(program_, ""));
    EXPECT_EQ(log_line(log, "dropped %s", "line"), 0);
    EXPECT_TRUE(log.path().empty());
}

TEST_F(AppLog, ReopeningEmptiesTheFileAndTightensItsMode)
{
    fs::create_directories(root_ + "/logs");
    const std::string path = root_ + "/logs/beamdock-problem.log";
    std::ofstream(path) << "old run\n";
    chmod(path.c_str(), 0644);
    app_log_t log;
    ASSERT_TRUE(log.open(program_, ""));
    log.close();
    EXPECT_EQ(read_all(path), "");
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(AppLog, PlantedLinkIsNotFollowed)
{
    fs::create_directories(root_ + "/logs");
    const std::string victim = root_ + "/victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, root_ + "/logs/beamdock-problem.log");
    app_log_t log;
    ASSERT_TRUE(log.open(program_, root_ + "/fallback"));
    EXPECT_EQ(log.path(), root_ + "/fallback/beamdock-problem.log");
    log.close();
    EXPECT_EQ(read_all(victim), "keep");
}

TEST_F(AppLog, OverlongLineIsCutToTheBufferAndStillEnded)
{
    app_log_t log;
    ASSERT_TRUE(log.open(program_, root_ + "/fb"));
    const std::string big(3 * app_log_t::line_capacity, 'a');
    EXPECT_EQ(log_line(log, "%s", big.c_str()), static_cast<int>(app_log_t::line_capacity));
    log.close();
    const std::string text = read_all(log.path());
    ASSERT_EQ(text.size(), app_log_t::line_capacity);
    EXPECT_EQ(text.substr(text.size() - 3), "a\r\n");
}

TEST_F(AppLog, LinesFromManyThreadsDoNotInterleave)
{
    app_log_t log;
    ASSERT_TRUE(log.open(program_, root_ + "/fb"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i)
                log_line(log, "thread %d line %d %s", t, i, std::string(300, 'x').c_str());
        });
    for (auto& th : threads)
        th.join();
    log.close();
    std::istringstream in(read_all(log.path()));
    const std::regex line(R"(\[[^\]]+\]\[\d+\]thread \d line \d+ x{300}\r)");
    int count = 0;
    for (std::string l; std::getline(in, l); ++count)
        ASSERT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(count, 800);
}

TEST(AppLogDefaults, FallbackFollowsXdgStateHome)
{
    setenv("XDG_STATE_HOME", "/srv/state", 1);
    EXPECT_EQ(app_log_t::default_fallback_dir(), "/srv/state/vexo/logs");
    unsetenv("XDG_STATE_HOME");
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(app_log_t::default_fallback_dir(), "/home/u/.local/state/vexo/logs");
    EXPECT_FALSE(app_log_t::program_dir().empty());
}

} // namespace

namespace {

TEST(AppLogProcess, FirstCallOpensTheFileAndLaterCallsAppend)
{
    char pattern[] = "/tmp/bd-applog-XXXXXX";
    const std::string state = mkdtemp(pattern);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    // Beside the test binary there is no logs folder unless a previous run made one.
    const std::string beside = app_log_t::program_dir() + "/../logs/beamdock-problem.log";
    EXPECT_GT(bd_log("set passcode"), 0);
    EXPECT_GT(bd_log("value %d", 7), 0);
    const std::string path = bd_log_path();
    EXPECT_TRUE(path == state + "/vexo/logs/beamdock-problem.log" || fs::equivalent(path, beside)) << path;
    fs::remove_all(state);
}

} // namespace
