// The real agent binary started against throwaway folders, each test on its own D-Bus bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "queue/local_buffer.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace agent::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kFirstLines = {
    std::string(40, '-'),
    "startup.begin version=0.1.0",
    "logger.ready",
    "token_store.persistent (secret-service; needs a running org.freedesktop.secrets provider)",
    "db.ready",
    "shell.build",
};

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under scripts/test-env)";
  }

  EnvChanges env(EnvChanges extra = {}) const {
    EnvChanges e = bus_.env();
    e["HOME"] = home_.path().string();
    e["XDG_CONFIG_HOME"] = (home_ / "config").string();
    e["XDG_DATA_HOME"] = (home_ / "data").string();
    e["PELMITRAX_LOG"] = std::nullopt;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  std::filesystem::path startup_log() const { return home_ / "data/logs/startup.log"; }
  std::filesystem::path data_dir() const { return home_ / "data/desktop-agent"; }

  // Texts of the startup log without their time prefix (which must be unix seconds).
  std::vector<std::string> log_texts() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(startup_log())) return out;
    static const std::regex line("^([0-9]+) (.*)$");
    for (const auto& l : read_lines(startup_log())) {
      std::smatch m;
      if (std::regex_match(l, m, line))
        out.push_back(m[2]);
      else
        out.push_back("<malformed> " + l);
    }
    return out;
  }
  bool log_has(const std::string& text) const {
    auto t = log_texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  std::unique_ptr<Process> start(std::vector<std::string> args = {}, EnvChanges extra = {},
                                 const std::string& cwd = "") {
    args.insert(args.begin(), AGENT_BINARY);
    return std::make_unique<Process>(args, env(extra), cwd);
  }

  TempDir home_;
  PrivateBus bus_;
};

TEST_F(Startup, WritesTheStartupLinesInOrderAndStaysInItsEventLoop) {
  auto agent = start();
  ASSERT_TRUE(wait_until([&] { return log_has("setup.done"); })) << agent->wait(1s).err;
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(agent->running());
  auto texts = log_texts();
  ASSERT_GE(texts.size(), kFirstLines.size());
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + kFirstLines.size()),
            kFirstLines);
  EXPECT_EQ(texts.back(), "setup.done");
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "agent.db"));
  EXPECT_TRUE(std::filesystem::is_directory(data_dir() / "screenshots"));
}

TEST_F(Startup, ASecondStartAppendsANewSeparatorAndKeepsTheOldLines) {
  for (int run = 0; run < 2; ++run) {
    auto agent = start();
    ASSERT_TRUE(wait_until([&] {
      auto t = log_texts();
      return std::count(t.begin(), t.end(), "setup.done") == run + 1;
    }));
  }
  auto texts = log_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), kFirstLines[0]), 2);
  EXPECT_EQ(texts.front(), kFirstLines[0]);
}

TEST_F(Startup, ASecondLaunchHandsItsArgumentsToTheRunningInstanceAndExitsZero) {
  auto first = start({}, {{"PELMITRAX_LOG", "debug"}});
  ASSERT_TRUE(wait_until([&] { return log_has("setup.done"); }));
  TempDir cwd;
  auto second = start({"--minimised", "x y"}, {}, cwd.path().string());
  ProcessResult r = second->wait(20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The second launch wrote its own lines up to the shell build, and no set-up of its own.
  auto texts = log_texts();
  auto second_sep = std::find(texts.begin() + 1, texts.end(), kFirstLines[0]);
  ASSERT_NE(second_sep, texts.end());
  EXPECT_EQ(std::vector<std::string>(second_sep, texts.end()), kFirstLines);
  EXPECT_TRUE(first->running());
  first->kill(SIGTERM);
  ProcessResult fr = first->wait(5s);
  EXPECT_NE(fr.err.find("second instance: cwd=" + cwd.path().string()), std::string::npos)
      << fr.err;
  EXPECT_NE(fr.err.find("--minimised x y"), std::string::npos) << fr.err;
}

TEST_F(Startup, AFileWhereTheDataFolderBelongsIsFatal) {
  write_file(data_dir(), "not a folder");
  ProcessResult r = start()->wait(20s);
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  auto texts = log_texts();
  ASSERT_GE(texts.size(), 2u);
  std::string err = "creating " + data_dir().string();
  EXPECT_EQ(texts[texts.size() - 2], "FATAL tracker.init: " + err);
  EXPECT_TRUE(std::regex_match(
      texts.back(),
      // The source file as it lies in the sources, not the path of the folder it was built in.
      std::regex("PANIC at src/app/run\\.cpp:[0-9]+: failed to initialise tracker: " + err)))
      << texts.back();
  EXPECT_NE(r.err.find("failed to initialise tracker: " + err), std::string::npos);
}

TEST_F(Startup, AFileThatIsNotADatabaseIsFatal) {
  write_file(data_dir() / "agent.db", std::string(8192, 'z'));
  ProcessResult r = start()->wait(20s);
  EXPECT_EQ(r.signal, SIGABRT);
  auto texts = log_texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "FATAL tracker.init: file is not a database");
  EXPECT_EQ(read_file(data_dir() / "agent.db"), std::string(8192, 'z'));  // never touched
}

TEST_F(Startup, AShellThatCannotBeBuiltWritesFatalRunThenPanic) {
  ProcessResult r = start({}, {{"DISPLAY", std::nullopt}})->wait(20s);
  EXPECT_EQ(r.signal, SIGABRT);
  auto texts = log_texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_TRUE(texts[texts.size() - 2].starts_with("FATAL run: ")) << texts[texts.size() - 2];
  std::string error = texts[texts.size() - 2].substr(strlen("FATAL run: "));
  EXPECT_TRUE(texts.back().ends_with(": error while running Pelmitrax desktop agent: " + error))
      << texts.back();
  EXPECT_TRUE(log_has("db.ready"));
}

TEST_F(Startup, ALogsPathOccupiedByAFileLosesTheLinesButStartsNormally) {
  write_file(home_ / "data/logs", "a file");
  auto agent = start();
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(data_dir() / "agent.db"); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(agent->running());
  EXPECT_EQ(read_file(home_ / "data/logs"), "a file");
}

TEST_F(Startup, NoHomeFolderIsFatalWithTheFolderError) {
  // A user id with no entry in the user database and no HOME: no folder can be named.
  EnvChanges e = env(
      {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}});
  ProcessResult r = run_process(
      {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", AGENT_BINARY}, e,
      20s);
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  EXPECT_NE(r.err.find("failed to initialise tracker: failed to resolve OS-specific config dir"),
            std::string::npos)
      << r.err;
}

class PurgeLines : public Startup, public ::testing::WithParamInterface<const char*> {};

TEST_P(PurgeLines, FilterDecidesWhatReachesStandardError) {
  std::filesystem::create_directories(data_dir());
  {
    queue::Connection c = queue::open_local_buffer(data_dir());
    c.exec(
        "INSERT INTO pending_segments (id, started_at, ended_at, duration_seconds, "
        "workspace_id, created_at) VALUES ('old', 1, 2, 1, 'w', 1)");
  }
  std::string filter = GetParam();
  EnvChanges extra;
  if (filter != "unset") extra["PELMITRAX_LOG"] = filter;
  auto agent = start({}, extra);
  ASSERT_TRUE(wait_until([&] { return log_has("setup.done"); }));
  agent->kill(SIGTERM);
  std::string err = agent->wait(5s).err;
  bool has_purge = err.find(
                       "INFO  pelmitrax_desktop_agent_lib::tracker] purged 1 week-old buffer "
                       "entries on startup") != std::string::npos;
  EXPECT_EQ(has_purge, filter == "unset" || filter == std::string("info")) << err;
  if (filter == std::string("off")) {
    EXPECT_FALSE(std::regex_search(err, std::regex("(^|\n)\\[[0-9]{4}-"))) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Filters, PurgeLines, ::testing::Values("unset", "info", "warn", "off"));

}  // namespace
}  // namespace agent::test
