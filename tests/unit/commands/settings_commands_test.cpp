#include "commands/settings_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "core/agent_dirs.h"
#include "core/error.h"
#include "core/log.h"
#include "settings/settings_json.h"
#include "support/temp_dir.h"
#include "unit/commands/call_command.h"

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
  EXPECT_TRUE(out.value.dump().starts_with(R"({"api_base_url":"http://127.0.0.1:8080/api","workspace_id":null,)"))
      << out.value.dump();
  EXPECT_TRUE(out.value.dump().ends_with(R"("screenshot_only_when_timer_running":true,"language":"fr"})"));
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

TEST_F(SettingsCommands, TheAutostartSwitchFollowsTheStoredFlagInSaveOrder) {
  // Each switch must see the flag it applies as the stored one, and nothing may store another
  // value before it is done: otherwise two quick saves can leave the login entry with the
  // first one's value.
  std::mutex m;
  std::optional<bool> entry;
  std::vector<std::string> out_of_step;
  set_autostart_hook([&](bool on) {
    bool stored = settings::load_settings().autostart;
    std::this_thread::yield();
    std::lock_guard lock(m);
    if (stored != on) out_of_step.push_back(on ? "on/stored off" : "off/stored on");
    entry = on;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      json f = form("p");
      for (int i = 0; i < 15; ++i) {
        f["autostart"] = (t + i) % 2 == 0;
        EXPECT_TRUE(call_command("cmd_save_settings", {{"settings", f}}).ok);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::lock_guard lock(m);
  EXPECT_TRUE(out_of_step.empty()) << out_of_step.size() << " switches out of step, first "
                                   << (out_of_step.empty() ? "" : out_of_step.front());
  EXPECT_EQ(entry, settings::load_settings().autostart);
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
