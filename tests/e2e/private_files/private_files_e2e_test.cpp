// The agent keeps what it writes to its owner: settings.json, the two logs and the folders it
// makes are private whatever the umask it starts under, files from an earlier version are
// narrowed when written, folders it did not make keep their mode, and no core file or other
// program of the same account can read the process's memory (where the bearer token is).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/agent_launch.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

namespace agent::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;

// Runs a program without the capability that lets root read any process's memory, so only the
// target's own dumpable flag decides: the agent is started the same way, so its capabilities
// are no more than the reader's.
const std::vector<std::string> kWithoutPtrace = {"/usr/bin/setpriv", "--bounding-set=-sys_ptrace",
                                                 "--inh-caps=-sys_ptrace", "--"};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string octal(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m));
  return buf;
}

// Whether a program of the same account, without special powers, may open the memory of
// process `pid`: what a debugger attaching to it, or a core file written of it, would reveal.
bool memory_readable_from_outside(pid_t pid) {
  std::vector<std::string> argv = kWithoutPtrace;
  for (const char* a : {"/bin/sh", "-c", "exec 3< \"$0\"", ""}) argv.push_back(a);
  argv.back() = "/proc/" + std::to_string(pid) + "/mem";
  ProcessResult r = run_process(argv);
  EXPECT_TRUE(r.exit_code == 0 || r.err.find("Permission denied") != std::string::npos)
      << r.exit_code << " " << r.signal << " " << r.err;
  return r.exit_code == 0;
}

struct Case {
  const char* name;
  mode_t umask;
  bool earlier_files;  // files and folders an earlier version left with wide modes
};

class PrivateFiles : public ::testing::TestWithParam<Case> {
 protected:
  std::filesystem::path config_home() const { return home_ / "config"; }
  std::filesystem::path data_home() const { return home_ / "data"; }
  std::filesystem::path config_dir() const { return config_home() / "desktop-agent"; }
  std::filesystem::path data_dir() const { return data_home() / "desktop-agent"; }
  std::filesystem::path logs_dir() const { return data_home() / "logs"; }

  // The agent under the case's umask, its capabilities as kWithoutPtrace leaves them.
  void launch(mode_t umask) {
    EnvChanges env = bus_.env();
    env["HOME"] = home_.path().string();
    env["XDG_CONFIG_HOME"] = config_home().string();
    env["XDG_DATA_HOME"] = data_home().string();
    env["PELMITRAX_TEST_AUTOMATION"] = "1"s;
    driver_ = std::make_unique<WebDriver>(env);
    std::vector<std::string> args = {"-c", "umask " + octal(umask) + " && exec \"$@\"", "sh"};
    args.insert(args.end(), kWithoutPtrace.begin(), kWithoutPtrace.end());
    args.push_back(AGENT_BINARY);
    args.push_back("--automation");
    driver_->start_session("/bin/sh", args);
    std::string main;
    ASSERT_TRUE(
        wait_until([&] { return !(main = driver_->window_with_title("Pelmitrax")).empty(); }, 20s));
    driver_->switch_to(main);
  }

  // The agent of this test: the binary, with this test's HOME.
  pid_t agent_pid() const {
    const std::vector<pid_t> pids = agent_pids(AGENT_BINARY, home_.path());
    return pids.empty() ? -1 : pids.front();
  }

  void TearDown() override {
    driver_.reset();
    if (!wait_until([&] { return agent_pid() < 0; }, 15s))
      if (pid_t pid = agent_pid(); pid > 0) ::kill(pid, SIGKILL);
  }

  TempDir home_;
  PrivateBus bus_{true};
  std::unique_ptr<WebDriver> driver_;
};

TEST_P(PrivateFiles, TheAgentsFilesAndMemoryAreTheOwnersAlone) {
  const Case& c = GetParam();
  ::chmod(home_.path().c_str(), 0755);
  if (c.earlier_files) {
    for (const auto& dir : {config_dir(), data_dir(), logs_dir()})
      std::filesystem::create_directories(dir);
    for (const auto& dir : {config_home(), config_dir(), data_home(), data_dir(), logs_dir()})
      ::chmod(dir.c_str(), 0755);
    write_file(config_dir() / "settings.json",
               R"({"api_base_url": "http://127.0.0.1:9/api", "workspace_id": "w-old", )"
               R"("idle_threshold_seconds": 300, "capture_interval_seconds": 10, )"
               R"("autostart": false})");
    write_file(logs_dir() / "startup.log", "1 an earlier line\n");
    write_file(logs_dir() / "frontend.log", "1 [info] an earlier page line\n");
    ::chmod((config_dir() / "settings.json").c_str(), 0666);
    ::chmod((logs_dir() / "startup.log").c_str(), 0644);
    ::chmod((logs_dir() / "frontend.log").c_str(), 0666);
  }
  launch(c.umask);
  ASSERT_EQ(driver_->invoke("cmd_set_language", {{"language", "en"}}), json({{"ok", nullptr}}));
  ASSERT_EQ(driver_->invoke("cmd_log_frontend", {{"level", "info"}, {"message", "checked"}}),
            json({{"ok", nullptr}}));

  EXPECT_EQ(octal(mode_of(config_dir() / "settings.json")), "0600");
  for (const char* file : {"startup.log", "frontend.log"})
    EXPECT_EQ(octal(mode_of(logs_dir() / file)), "0600") << file;
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "settings.json.tmp"));
  // The screenshots folder is always the agent's own making.
  EXPECT_EQ(octal(mode_of(data_dir() / "screenshots")), "0700");
  const std::string made_here = c.earlier_files ? "0755" : "0700";
  for (const auto& dir : {config_home(), config_dir(), data_home(), data_dir(), logs_dir()})
    EXPECT_EQ(octal(mode_of(dir)), made_here) << dir;
  // The home folder was there before the agent: it keeps its mode.
  EXPECT_EQ(octal(mode_of(home_.path())), "0755");

  if (c.earlier_files) {
    // Narrowed, not replaced: what was in them stays.
    EXPECT_EQ(json::parse(read_file(config_dir() / "settings.json"))["workspace_id"], "w-old");
    EXPECT_TRUE(read_file(logs_dir() / "startup.log").starts_with("1 an earlier line\n"));
    EXPECT_TRUE(
        read_file(logs_dir() / "frontend.log").starts_with("1 [info] an earlier page line\n"));
  }
  EXPECT_NE(read_file(logs_dir() / "frontend.log").find("[info] checked\n"), std::string::npos);

  // No core file, no debugger and no memory reader of the same account gets at the process.
  const pid_t pid = agent_pid();
  ASSERT_GT(pid, 0);
  Process control([] {
    std::vector<std::string> argv = kWithoutPtrace;
    argv.insert(argv.end(), {"/bin/sleep", "60"});
    return argv;
  }());
  ASSERT_TRUE(wait_until([&] { return memory_readable_from_outside(control.pid()); }))
      << "an ordinary process must be readable this way, or the check below proves nothing";
  EXPECT_FALSE(memory_readable_from_outside(pid));
  // The page's own processes still started and answer.
  EXPECT_EQ(driver_->execute("return document.title;"), "Pelmitrax");
}

INSTANTIATE_TEST_SUITE_P(Umasks, PrivateFiles,
                         ::testing::Values(Case{"FreshUnderUmask000", 000, false},
                                           Case{"FreshUnderUmask022", 022, false},
                                           Case{"EarlierFilesUnderUmask000", 000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace agent::test
