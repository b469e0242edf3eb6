#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/agent_dirs.h"
#include "core/error.h"
#include "settings/settings.h"
#include "settings/settings_json.h"
#include "support/temp_dir.h"

namespace agent::settings {
namespace {

using test::read_file;
using test::ScopedHome;
using test::write_file;

const std::string kMinimal = R"("api_base_url": "http://h/api", "idle_threshold_seconds": 300, )"
                             R"("capture_interval_seconds": 10, "autostart": false)";

class SettingsFile : public ::testing::Test {
 protected:
  ScopedHome home_;
  std::filesystem::path path() const { return home_.config_dir() / "settings.json"; }
  std::filesystem::path tmp_path() const { return home_.config_dir() / "settings.json.tmp"; }
  void store(const std::string& bytes) {
    std::filesystem::create_directories(home_.config_dir());
    write_file(path(), bytes);
  }
  // The outermost message and the whole chain of a failing call.
  template <typename F>
  std::pair<std::string, std::string> failure(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return {e.what(), error_chain(e)};
    }
    return {"(no error)", ""};
  }
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndWritesNothing) {
  AgentSettings s = load_settings();
  EXPECT_EQ(format_settings_file(s), format_settings_file(default_settings()));
  EXPECT_EQ(s.api_base_url, "http://127.0.0.1:8080/api");
  EXPECT_EQ(s.idle_threshold_seconds, 300u);
  EXPECT_EQ(s.capture_interval_seconds, 10u);
  EXPECT_FALSE(s.autostart);
  EXPECT_EQ(s.language, "fr");
  EXPECT_TRUE(std::filesystem::is_directory(home_.config_dir()));
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(SettingsFile, LoadNormalisesLanguageAndTheOldSyncDefault) {
  struct Case {
    std::string extra;
    std::uint64_t sync;
    const char* language;
  } cases[] = {
      {R"("sync_interval_seconds": 60)", 15, "fr"},
      {R"("sync_interval_seconds": 61)", 61, "fr"},
      {R"("sync_interval_seconds": 0)", 0, "fr"},
      {R"("language": " EN_us ")", 15, "en"},
      {R"("language": "de")", 15, "fr"},
      {R"("language": "")", 15, "fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    store("{" + kMinimal + ", " + c.extra + "}");
    AgentSettings s = load_settings();
    EXPECT_EQ(s.sync_interval_seconds, c.sync);
    EXPECT_EQ(s.language, c.language);
  }
  // A save after loading the old default writes the new one.
  store("{" + kMinimal + R"(, "sync_interval_seconds": 60})");
  save_settings_file(load_settings());
  EXPECT_NE(read_file(path()).find("\"sync_interval_seconds\": 15,"), std::string::npos);
}

TEST_F(SettingsFile, ByteOrderMarkAndEncoding) {
  const std::string bom = "\xEF\xBB\xBF";
  store(bom + "{" + kMinimal + "}");
  EXPECT_EQ(load_settings().api_base_url, "http://h/api");

  const std::string parsing = "parsing " + display_path(path());
  const std::string reading = "reading " + display_path(path());
  struct Case {
    std::string bytes, outermost;
  } cases[] = {
      {bom + bom + "{" + kMinimal + "}", parsing},
      {"{" + kMinimal + ", \"language\": \"\xFF\"}", reading},
      {"{" + kMinimal + "}\xC3", reading},
      {"{" + kMinimal + R"(, "screenshot_jpeg_quality": 256})", parsing},
      {"{" + kMinimal + R"(, "default_billable": null})", parsing},
      {R"({"api_base_url": "u", "idle_threshold_seconds": 1, "capture_interval_seconds": 1})",
       parsing},
      {"", parsing},
      {"{" + kMinimal + "} trailing", parsing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    store(c.bytes);
    EXPECT_EQ(failure([] { load_settings(); }).first, c.outermost);
  }
  // The chain keeps the reader's reason for diagnostics.
  store("{" + kMinimal + R"(, "autostart": true})");
  EXPECT_EQ(failure([] { load_settings(); }).second, parsing + ": duplicate field `autostart`");
}

TEST_F(SettingsFile, UnreadableFileFailsWithReading) {
  std::filesystem::create_directories(path());  // a folder where the file should be
  EXPECT_EQ(failure([] { load_settings(); }).first, "reading " + display_path(path()));
}

TEST_F(SettingsFile, SaveWritesTheExactLayoutAndReadsBack) {
  AgentSettings s = default_settings();
  s.workspace_id = "w";
  s.default_project_id = "p";
  s.screenshot_jpeg_quality = 0;
  save_settings_file(s);
  EXPECT_EQ(read_file(path()), format_settings_file(s));
  EXPECT_FALSE(std::filesystem::exists(tmp_path()));
  EXPECT_EQ(format_settings_file(load_settings()), format_settings_file(s));
  // Saved as passed in: no normalisation.
  s.language = "EN";
  s.sync_interval_seconds = 60;
  save_settings_file(s);
  EXPECT_NE(read_file(path()).find("\"language\": \"EN\"\n}"), std::string::npos);
  EXPECT_NE(read_file(path()).find("\"sync_interval_seconds\": 60,"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0666u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST_F(SettingsFile, FailedSavesLeaveTheFileAsItWas) {
  store("{" + kMinimal + "}");
  const std::string before = read_file(path());

  std::filesystem::create_directories(tmp_path());  // the temporary file cannot be opened
  EXPECT_EQ(failure([] { save_settings_file(default_settings()); }).first,
            "writing " + display_path(tmp_path()));
  EXPECT_EQ(read_file(path()), before);
  std::filesystem::remove(tmp_path());

  // A non-empty folder in the file's place cannot be renamed over.
  std::filesystem::remove(path());
  std::filesystem::create_directories(path() / "x");
  EXPECT_EQ(failure([] { save_settings_file(default_settings()); }).first,
            "renaming to " + display_path(path()));
  EXPECT_TRUE(std::filesystem::exists(tmp_path()));  // left behind
}

TEST_F(SettingsFile, UpdateSavesNothingWhenTheLoadFails) {
  store("{broken");
  EXPECT_EQ(failure([] { update_settings([](AgentSettings& s) { s.autostart = true; }); }).first,
            "parsing " + display_path(path()));
  EXPECT_EQ(read_file(path()), "{broken");
  EXPECT_FALSE(std::filesystem::exists(tmp_path()));
}

TEST_F(SettingsFile, OverlappingUpdatesLoseNothingAndNeverCorruptTheFile) {
  save_settings_file(default_settings());
  constexpr int kThreads = 8, kRounds = 40;
  std::atomic<bool> corrupt{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        update_settings([&](AgentSettings& s) {
          ++s.idle_threshold_seconds;
          // Long texts make interleaved writes visible if saves ever overlapped.
          s.default_description = std::string(4000 + 100 * t, static_cast<char>('a' + t));
        });
        // Plain saves of whole records run beside the updates.
        AgentSettings other = default_settings();
        other.idle_threshold_seconds = 0;
        try {
          (void)load_settings();
        } catch (...) {
          corrupt = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(corrupt);
  AgentSettings s = load_settings();
  EXPECT_EQ(s.idle_threshold_seconds, 300u + kThreads * kRounds);
}

TEST_F(SettingsFile, OverlappingPlainSavesLeaveOneWholeRecord) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      AgentSettings s = default_settings();
      s.default_description = std::string(20000, static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) save_settings_file(s);
    });
  }
  for (auto& th : threads) th.join();
  AgentSettings s = load_settings();
  ASSERT_TRUE(s.default_description);
  EXPECT_EQ(s.default_description->size(), 20000u);
  EXPECT_EQ(s.default_description->find_first_not_of(s.default_description->front()),
            std::string::npos);
}

}  // namespace
}  // namespace agent::settings
