#include "commands/settings_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/agent_dirs.h"
#include "core/error.h"
#include "core/log.h"
#include "settings/settings_json.h"
#include "support/call_command.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace agent::commands {
namespace {

using nlohmann::json;
using settings::AgentSettings;
using test::call_command;
using test::error_text;

// A stored record whose every field differs from its default.
AgentSettings stored_record() {
  AgentSettings s;
  s.api_base_url = "https://old.example/api";
  s.workspace_id = "ws-old";
  s.default_project_id = "p1";
  s.default_task_id = "t1";
  s.default_description = "desc";
  s.default_billable = true;
  s.idle_threshold_seconds = 111;
  s.capture_interval_seconds = 22;
  s.sync_interval_seconds = 33;
  s.autostart = false;
  s.screenshot_enabled = true;
  s.screenshot_interval_seconds = 444;
  s.screenshot_jpeg_quality = 55;
  s.screenshot_all_monitors = false;
  s.screenshot_only_when_timer_running = false;
  s.language = "en";
  return s;
}

// The seven keys of the settings form, as the main page sends them.
json form(std::optional<std::string> project) {
  return {{"api_base_url", "https://new.example/api"},
          {"workspace_id", "ws-new"},
          {"default_project_id", project ? json(*project) : json(nullptr)},
          {"idle_threshold_seconds", 600},
          {"capture_interval_seconds", 0},
          {"sync_interval_seconds", 60},
          {"autostart", true}};
}

class SettingsCommands : public ::testing::Test {
 protected:
  agent::test::ScopedHome home_;
  std::filesystem::path path() const { return home_.config_dir() / "settings.json"; }
  void TearDown() override { set_autostart_hook(nullptr); }
};

TEST_F(SettingsCommands, GetSettingsAnswersDefaultsWithoutAFile) {
  CommandOutcome out = call_command("cmd_get_settings");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value, settings::settings_to_json(settings::default_settings()));
  EXPECT_EQ(out.value.size(), 16u);
  // The page sees the keys in the record's declared order.
  EXPECT_TRUE(out.value.dump().starts_with(
      R"({"api_base_url":"http://127.0.0.1:8080/api","workspace_id":null,)"))
      << out.value.dump();
  EXPECT_TRUE(
      out.value.dump().ends_with(R"("screenshot_only_when_timer_running":true,"language":"fr"})"));
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(SettingsCommands, GetSettingsAnswersTheNormalisedRecord) {
  std::filesystem::create_directories(home_.config_dir());
  agent::test::write_file(path(), R"({"api_base_url": "u", "idle_threshold_seconds": 1,
      "capture_interval_seconds": 2, "autostart": true, "language": "EN-gb",
      "sync_interval_seconds": 60, "workspace_id": null})");
  CommandOutcome out = call_command("cmd_get_settings");
  ASSERT_TRUE(out.ok);
  EXPECT_EQ(out.value["language"], "en");
  EXPECT_EQ(out.value["sync_interval_seconds"], 15);
  EXPECT_TRUE(out.value["workspace_id"].is_null());
}

TEST_F(SettingsCommands, SaveMergesTheSevenFormFields) {
  struct Case {
    std::optional<std::string> stored_project, form_project, task_after;
  } cases[] = {
      {"p1", "p1", "t1"},                  // same project keeps the task
      {"p1", "p2", std::nullopt},          // another project drops it
      {"p1", "P1", std::nullopt},          // any differing character
      {"p1", std::nullopt, std::nullopt},  // null where a project was stored
      {std::nullopt, "p2", std::nullopt},  // a project where none was stored
      {std::nullopt, std::nullopt, "t1"},  // both null keep the task
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored_project.value_or("null") + " -> " + c.form_project.value_or("null"));
    AgentSettings stored = stored_record();
    stored.default_project_id = c.stored_project;
    settings::save_settings_file(stored);
    json f = form(c.form_project);
    // Screenshot values and the other fields in the argument are dropped.
    f["screenshot_enabled"] = false;
    f["screenshot_jpeg_quality"] = 99;
    f["language"] = "fr";
    f["default_description"] = "ignored";
    f["default_task_id"] = "ignored";
    ASSERT_TRUE(call_command("cmd_save_settings", {{"settings", f}}).ok);

    AgentSettings expected = stored;
    expected.api_base_url = "https://new.example/api";
    expected.workspace_id = "ws-new";
    expected.default_project_id = c.form_project;
    expected.default_task_id = c.task_after;
    expected.idle_threshold_seconds = 600;
    expected.capture_interval_seconds = 0;
    expected.sync_interval_seconds = 60;  // stored as sent; only a load maps it
    expected.autostart = true;
    EXPECT_EQ(agent::test::read_file(path()), settings::format_settings_file(expected));
  }
}

TEST_F(SettingsCommands, SaveStoresTextsUnchangedAndCreatesTheFile) {
  json f = form(std::string("  "));
  f["api_base_url"] = "";
  f["workspace_id"] = " w ";
  ASSERT_TRUE(call_command("cmd_save_settings", {{"settings", f}}).ok);
  AgentSettings s = settings::load_settings();
  EXPECT_EQ(s.api_base_url, "");
  EXPECT_EQ(s.workspace_id, " w ");
  EXPECT_EQ(s.default_project_id, "  ");
  EXPECT_EQ(s.language, "fr");
}

TEST_F(SettingsCommands, SaveAppliesTheAutostartSwitch) {
  std::vector<bool> calls;
  set_autostart_hook([&](bool on) { calls.push_back(on); });
  ASSERT_TRUE(call_command("cmd_save_settings", {{"settings", form("p")}}).ok);
  json off = form("p");
  off["autostart"] = false;
  ASSERT_TRUE(call_command("cmd_save_settings", {{"settings", off}}).ok);
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

TEST_F(SettingsCommands, AFailedAutostartSwitchIsAWarningNotAFailedSave) {
  agent::test::TempDir log_dir;
  int log_fd = ::open((log_dir / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(log_fd, 0);
  log::init("warn", false, log_fd);
  set_autostart_hook([](bool) { throw Error("writing autostart entry"); });
  CommandOutcome out = call_command("cmd_save_settings", {{"settings", form("p")}});
  log::init("off", false, 2);
  ::close(log_fd);

  // The page goes on to store the token only after a save it was told succeeded.
  EXPECT_TRUE(out.ok) << out.value;
  EXPECT_TRUE(settings::load_settings().autostart);
  EXPECT_EQ(settings::load_settings().workspace_id, "ws-new");
  const std::string log = agent::test::read_file(log_dir / "log");
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_NE(log.find("autostart: could not update the login entry: writing autostart entry"),
            std::string::npos)
      << log;
}

// Whether a thread of this process sits in a futex wait, that is, blocks on a lock.
bool waits_on_a_lock(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  syscall >> number;
  return number == SYS_futex;
}

TEST_F(SettingsCommands, TheAutostartSwitchFollowsTheStoredFlagInSaveOrder) {
  // While the first save's switch runs, a second save starts. It must wait for the switch:
  // otherwise it stores its flag and applies it first, and the first switch then leaves the
  // login entry with a value the settings no longer hold.
  json off = form("p");
  off["autostart"] = false;
  const AgentSettings second_form = settings::decode_agent_settings(off);
  std::atomic<pid_t> second_tid{0};
  std::atomic<bool> second_switched{false};
  std::thread second;
  std::mutex m;
  std::optional<bool> entry;
  std::vector<bool> stored_when_switched;
  set_autostart_hook([&](bool on) {
    if (on) {
      second = std::thread([&] {
        second_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        cmd_save_settings(second_form);
      });
      // Until the second save has switched too, or is held back by a lock.
      agent::test::wait_until(
          [&] { return second_switched || (second_tid != 0 && waits_on_a_lock(second_tid)); });
    } else {
      second_switched = true;
    }
    bool stored = settings::load_settings().autostart;
    std::lock_guard lock(m);
    stored_when_switched.push_back(stored);
    entry = on;
  });
  EXPECT_TRUE(call_command("cmd_save_settings", {{"settings", form("p")}}).ok);
  if (second.joinable()) second.join();

  EXPECT_EQ(stored_when_switched, (std::vector<bool>{true, false}));
  EXPECT_FALSE(settings::load_settings().autostart);
  EXPECT_EQ(entry, false);
}

TEST_F(SettingsCommands, SetLanguageNormalises) {
  struct Case {
    const char *sent, *stored;
  } cases[] = {{"EN_US", "en"}, {"fr-CA", "fr"}, {"de", "fr"}, {"", "fr"}, {" en ", "en"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(call_command("cmd_set_language", {{"language", c.sent}}).ok);
    EXPECT_EQ(settings::load_settings().language, c.stored) << c.sent;
  }
}

TEST_F(SettingsCommands, AssignmentRules) {
  struct Case {
    json args;
    std::optional<std::string> project, task, description;
    bool billable;
  } cases[] = {
      {{{"projectId", "p"}, {"taskId", "t"}, {"description", "d"}, {"billable", false}},
       "p",
       "t",
       "d",
       false},
      {{{"projectId", " "}, {"taskId", "t"}}, std::nullopt, std::nullopt, std::nullopt, true},
      {{{"projectId", nullptr}, {"taskId", "t"}}, std::nullopt, std::nullopt, std::nullopt, true},
      {{{"projectId", "p"}, {"taskId", "\t"}, {"description", "   "}},
       "p",
       std::nullopt,
       std::nullopt,
       true},
      {{{"projectId", " p "}, {"taskId", " t"}, {"description", "  d  "}, {"billable", nullptr}},
       " p ",
       " t",
       "  d  ",
       true},
      {json::object(), std::nullopt, std::nullopt, std::nullopt, true},
      {{{"billable", true}}, std::nullopt, std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    settings::save_settings_file(stored_record());  // billable true, p1/t1/desc
    ASSERT_TRUE(call_command("cmd_set_assignment", c.args).ok);
    AgentSettings expected = stored_record();
    expected.default_project_id = c.project;
    expected.default_task_id = c.task;
    expected.default_description = c.description;
    expected.default_billable = c.billable;
    EXPECT_EQ(agent::test::read_file(path()), settings::format_settings_file(expected));
  }
}

TEST_F(SettingsCommands, AnOversizedTextIsRefusedAndTheFileStaysUsable) {
  std::string cjk;
  for (int i = 0; i < 400000; ++i) cjk += "\u6F22";  // 1.2 MB, as a paste into the page can be
  struct Case {
    const char* name;
    json args;
    std::string error;
  } cases[] = {
      {"cmd_set_assignment",
       {{"projectId", "p1"}, {"description", cjk}},
       "the description is too long: 400000 characters, at most 2000"},
      {"cmd_set_assignment",
       {{"projectId", std::string(1025, 'p')}},
       "the default project ID is too long: 1025 characters, at most 1024"},
      {"cmd_set_assignment",
       {{"projectId", "p1"}, {"taskId", std::string(1100, 't')}},
       "the default task ID is too long: 1100 characters, at most 1024"},
      {"cmd_save_settings",
       {{"settings",
         [] {
           json f = form("p1");
           f["api_base_url"] = "https://h/" + std::string(2040, 'a');
           return f;
         }()}},
       "the API base URL is too long: 2050 characters, at most 2048"},
      {"cmd_save_settings",
       {{"settings",
         [] {
           json f = form("p1");
           f["workspace_id"] = std::string(1000000, 'w');
           return f;
         }()}},
       "the workspace ID is too long: 1000000 characters, at most 1024"},
  };
  settings::save_settings_file(stored_record());
  const std::string before = agent::test::read_file(path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_text(call_command(c.name, c.args)), c.error);
    EXPECT_EQ(agent::test::read_file(path()), before);
  }
  // Every command goes on working with the file as it was.
  CommandOutcome got = call_command("cmd_get_settings");
  ASSERT_TRUE(got.ok) << got.value.dump();
  EXPECT_EQ(got.value["default_description"], "desc");
  EXPECT_TRUE(call_command("cmd_set_language", {{"language", "fr"}}).ok);
  EXPECT_TRUE(call_command("cmd_set_assignment",
                           {{"projectId", "p1"}, {"description", std::string(2000, 'd')}})
                  .ok);
  EXPECT_EQ(settings::load_settings().default_description, std::string(2000, 'd'));
}

TEST_F(SettingsCommands, AnUndecodableFileStopsEveryChangeButTheSettingsForm) {
  std::filesystem::create_directories(home_.config_dir());
  agent::test::write_file(path(), R"({"api_base_url": 1})");
  const std::string parsing =
      "parsing " + display_path(path()) + ": invalid type: integer `1`, expected a string";
  struct Case {
    const char* name;
    json args;
  } cases[] = {
      {"cmd_get_settings", json::object()},
      {"cmd_set_language", {{"language", "en"}}},
      {"cmd_set_assignment", json::object()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(call_command(c.name, c.args)), parsing) << c.name;
  EXPECT_EQ(agent::test::read_file(path()), R"({"api_base_url": 1})");

  // The form is where the user fixes it: the save starts over from the defaults.
  ASSERT_TRUE(call_command("cmd_save_settings", {{"settings", form("p")}}).ok);
  EXPECT_EQ(agent::test::read_file(home_.config_dir() / "settings.json.unreadable"),
            R"({"api_base_url": 1})");
  AgentSettings s = settings::load_settings();
  EXPECT_EQ(s.api_base_url, "https://new.example/api");
  EXPECT_EQ(s.default_project_id, "p");
  EXPECT_EQ(s.screenshot_jpeg_quality, 70);
  EXPECT_TRUE(call_command("cmd_set_language", {{"language", "en"}}).ok);
}

TEST_F(SettingsCommands, OverlappingCommandsKeepEachOthersChanges) {
  // A language change and an assignment started together both stay in the file.
  settings::save_settings_file(stored_record());
  std::vector<std::future<CommandOutcome>> answers;
  for (int i = 0; i < 10; ++i) {
    answers.push_back(std::async(std::launch::async, [] {
      return call_command("cmd_set_language", {{"language", "fr"}});
    }));
    answers.push_back(std::async(std::launch::async, [] {
      return call_command("cmd_set_assignment", {{"projectId", "p9"}, {"billable", false}});
    }));
  }
  for (auto& a : answers) EXPECT_TRUE(a.get().ok);
  AgentSettings s = settings::load_settings();
  EXPECT_EQ(s.language, "fr");
  EXPECT_EQ(s.default_project_id, "p9");
  EXPECT_FALSE(s.default_billable);
}

}  // namespace
}  // namespace agent::commands
