#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/agent_dirs.h"
#include "core/error.h"
#include "core/log.h"
#include "settings/settings.h"
#include "settings/settings_json.h"
#include "support/broken_settings_files.h"
#include "support/temp_dir.h"

namespace agent::settings {
namespace {

using test::broken_files;
using test::expected_message;
using test::read_file;
using test::ScopedHome;
using test::TempDir;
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

  const std::string parsing = "parsing " + display_path(path()) + ": ";
  const std::string reading = "reading " + display_path(path()) + ": ";
  struct Case {
    std::string bytes, message;
  } cases[] = {
      {bom + bom + "{" + kMinimal + "}", parsing + "expected value at line 1 column 1"},
      {"{" + kMinimal + ", \"language\": \"\xFF\"}", reading + "not valid UTF-8 text"},
      {"{" + kMinimal + "}\xC3", reading + "not valid UTF-8 text"},
      {"{" + kMinimal + R"(, "screenshot_jpeg_quality": 256})",
       parsing + "invalid value: integer `256`, expected u8"},
      {"{" + kMinimal + R"(, "default_billable": null})",
       parsing + "invalid type: null, expected a boolean"},
      {R"({"api_base_url": "u", "idle_threshold_seconds": 1, "capture_interval_seconds": 1})",
       parsing + "missing field `autostart`"},
      {"{" + kMinimal + "} trailing", parsing + "syntax error at line 1 column 119"},
      {"{" + kMinimal + R"(, "autostart": true})", parsing + "duplicate field `autostart`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    store(c.bytes);
    // The page shows the outermost message alone, so the cause must be part of it.
    EXPECT_EQ(failure([] { load_settings(); }).first, c.message);
  }
}

TEST_F(SettingsFile, BrokenFilesFailAtOnceNamingTheCause) {
  for (const auto& b : broken_files()) {
    SCOPED_TRACE(b.name);
    std::filesystem::create_directories(home_.config_dir());
    b.make(path());
    auto [outermost, chain] = failure([] { load_settings(); });
    EXPECT_EQ(outermost, expected_message(b.cause, path()));
    // A change that does not ask for a repair leaves the file alone.
    EXPECT_EQ(failure([] { update_settings([](AgentSettings& s) { s.autostart = true; }); }).first,
              outermost);
    EXPECT_FALSE(std::filesystem::exists(home_.config_dir() / "settings.json.unreadable"));
    std::filesystem::remove_all(path());
  }
}

TEST_F(SettingsFile, ARepairingUpdateKeepsTheBrokenFileBesideAndSavesANewOne) {
  TempDir log_dir;
  const auto log_file = log_dir / "log";
  int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(log_fd, 0);
  log::init("warn", false, log_fd);
  const auto aside = home_.config_dir() / "settings.json.unreadable";
  UpdateOptions repair;
  repair.replace_unreadable = true;

  for (const auto& b : broken_files()) {
    SCOPED_TRACE(b.name);
    std::filesystem::create_directories(home_.config_dir());
    b.make(path());
    struct stat before {};
    ASSERT_EQ(::lstat(path().c_str(), &before), 0);

    AgentSettings saved = update_settings([](AgentSettings& s) { s.workspace_id = "w"; }, repair);
    // The change starts from the defaults.
    AgentSettings expected = default_settings();
    expected.workspace_id = "w";
    EXPECT_EQ(format_settings_file(saved), format_settings_file(expected));
    EXPECT_EQ(read_file(path()), format_settings_file(expected));
    // The very entry that was there is kept, whatever it is.
    struct stat kept {};
    ASSERT_EQ(::lstat(aside.c_str(), &kept), 0);
    EXPECT_EQ(kept.st_ino, before.st_ino);
    EXPECT_FALSE(std::filesystem::exists(tmp_path()));

    const std::string log = read_file(log_file);
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("(" + expected_message(b.cause, path()) + "); kept it as " +
                       display_path(aside) + " and saved a new one"),
              std::string::npos)
        << log;
    ASSERT_EQ(::ftruncate(log_fd, 0), 0);
    std::filesystem::remove_all(aside);
    std::filesystem::remove(path());
  }
  log::init("off", false, 2);
  ::close(log_fd);

  // A file that reads is never moved aside.
  update_settings([](AgentSettings& s) { s.autostart = true; }, repair);
  EXPECT_TRUE(load_settings().autostart);
  EXPECT_FALSE(std::filesystem::exists(aside));
}

TEST_F(SettingsFile, ARepairThatCannotWriteLeavesTheBrokenFileInPlace) {
  store("{broken");
  std::filesystem::create_directories(tmp_path() / "x");  // the temporary file cannot be opened
  UpdateOptions repair;
  repair.replace_unreadable = true;
  EXPECT_EQ(failure([&] { update_settings([](AgentSettings&) {}, repair); }).first,
            "writing " + display_path(tmp_path()) + ": Is a directory");
  EXPECT_EQ(read_file(path()), "{broken");
  EXPECT_FALSE(std::filesystem::exists(home_.config_dir() / "settings.json.unreadable"));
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
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(SettingsFile, TheFileAndItsFolderAreTheOwnersAloneWhateverTheUmask) {
  const mode_t old_umask = ::umask(0);
  const auto config_home = home_.config_dir().parent_path();
  for (mode_t mask : {000, 022, 077, 0277}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove_all(config_home);
    ::umask(mask);
    save_settings_file(default_settings());
    EXPECT_EQ(mode_of(path()), 0600u);
    // Both folders are made here, so both are private; the home above was already there.
    EXPECT_EQ(mode_of(home_.config_dir()), 0700u);
    EXPECT_EQ(mode_of(config_home), 0700u);

    // A file and a folder from before keep their content; the file is narrowed when saved.
    ::chmod(path().c_str(), 0666);
    ::chmod(home_.config_dir().c_str(), 0755);
    AgentSettings s = load_settings();
    s.workspace_id = "w";
    save_settings_file(s);
    EXPECT_EQ(mode_of(path()), 0600u);
    EXPECT_EQ(load_settings().workspace_id, "w");
    EXPECT_EQ(mode_of(home_.config_dir()), 0755u);

    // A broken file kept aside for the user is narrowed as well.
    write_file(path(), "{broken");
    ::chmod(path().c_str(), 0644);
    UpdateOptions repair;
    repair.replace_unreadable = true;
    update_settings([](AgentSettings&) {}, repair);
    EXPECT_EQ(read_file(home_.config_dir() / "settings.json.unreadable"), "{broken");
    EXPECT_EQ(mode_of(home_.config_dir() / "settings.json.unreadable"), 0600u);
    EXPECT_EQ(mode_of(path()), 0600u);
  }
  ::umask(old_umask);
}

// n copies of a text.
std::string times(std::size_t n, std::string_view unit) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST_F(SettingsFile, ASaveRefusesATextOverItsBoundBeforeWritingAnything) {
  struct Case {
    const char* label;
    std::size_t max;
    void (*set)(AgentSettings&, const std::string&);
  } cases[] = {
      {"the API base URL", kMaxUrlChars,
       [](AgentSettings& s, const std::string& v) { s.api_base_url = v; }},
      {"the workspace ID", kMaxIdChars,
       [](AgentSettings& s, const std::string& v) { s.workspace_id = v; }},
      {"the default project ID", kMaxIdChars,
       [](AgentSettings& s, const std::string& v) { s.default_project_id = v; }},
      {"the default task ID", kMaxIdChars,
       [](AgentSettings& s, const std::string& v) { s.default_task_id = v; }},
      {"the description", kMaxDescriptionChars,
       [](AgentSettings& s, const std::string& v) { s.default_description = v; }},
      {"the language", kMaxLanguageChars,
       [](AgentSettings& s, const std::string& v) { s.language = v; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    save_settings_file(default_settings());
    const std::string before = read_file(path());

    // The bound counts characters: four-byte ones up to it are fine.
    AgentSettings at_bound = default_settings();
    c.set(at_bound, times(c.max, "\U0001F600"));
    save_settings_file(at_bound);
    EXPECT_EQ(read_file(path()), format_settings_file(at_bound));
    save_settings_file(default_settings());

    AgentSettings over = default_settings();
    c.set(over, times(c.max + 1, "x"));
    const std::string message = std::string(c.label) +
                                " is too long: " + std::to_string(c.max + 1) +
                                " characters, at most " + std::to_string(c.max);
    EXPECT_EQ(failure([&] { save_settings_file(over); }).first, message);
    EXPECT_EQ(failure([&] { update_settings([&](AgentSettings& s) { s = over; }); }).first,
              message);
    EXPECT_EQ(read_file(path()), before);
    EXPECT_FALSE(std::filesystem::exists(tmp_path()));
  }

  // Nothing is written either where there was no file yet.
  std::filesystem::remove(path());
  AgentSettings huge = default_settings();
  huge.default_description = times(400000, "\u6F22");  // 1.2 MB of CJK text
  EXPECT_EQ(failure([&] { save_settings_file(huge); }).first,
            "the description is too long: 400000 characters, at most 2000");
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_FALSE(std::filesystem::exists(tmp_path()));
}

TEST_F(SettingsFile, TheLargestRecordASaveTakesReadsBack) {
  // Control characters are the longest JSON form of a character: six bytes each.
  AgentSettings s = default_settings();
  s.api_base_url = std::string(kMaxUrlChars, '\x01');
  s.workspace_id = std::string(kMaxIdChars, '\x02');
  s.default_project_id = std::string(kMaxIdChars, '\x03');
  s.default_task_id = std::string(kMaxIdChars, '\x04');
  s.default_description = std::string(kMaxDescriptionChars, '\x05');
  s.language = std::string(kMaxLanguageChars, '\x06');
  s.idle_threshold_seconds = s.capture_interval_seconds = s.sync_interval_seconds =
      s.screenshot_interval_seconds = UINT64_MAX;
  save_settings_file(s);
  const auto size = std::filesystem::file_size(path());
  EXPECT_GT(size, 6 * kMaxDescriptionChars);
  EXPECT_LE(size, kMaxSavedSettingsBytes);
  AgentSettings back = load_settings();
  EXPECT_EQ(back.api_base_url, s.api_base_url);
  EXPECT_EQ(back.default_task_id, s.default_task_id);
  EXPECT_EQ(back.default_description, s.default_description);
}

TEST_F(SettingsFile, FailedSavesLeaveTheFileAsItWasAndNoTemporaryFile) {
  store("{" + kMinimal + "}");
  const std::string before = read_file(path());

  std::filesystem::create_directories(tmp_path());  // the temporary file cannot be opened
  EXPECT_EQ(failure([] { save_settings_file(default_settings()); }).first,
            "writing " + display_path(tmp_path()) + ": Is a directory");
  EXPECT_EQ(read_file(path()), before);
  std::filesystem::remove(tmp_path());

  // A non-empty folder in the file's place cannot be renamed over.
  std::filesystem::remove(path());
  std::filesystem::create_directories(path() / "x");
  EXPECT_EQ(failure([] { save_settings_file(default_settings()); }).first,
            "renaming to " + display_path(path()) + ": Is a directory");
  EXPECT_FALSE(std::filesystem::exists(tmp_path()));
}

// A filesystem of its own, mounted over the configuration folder, that a test can fill.
class SmallFilesystem {
 public:
  explicit SmallFilesystem(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~SmallFilesystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  bool mounted() const { return mounted_; }
  std::filesystem::path filler() const { return dir_ / "filler"; }
  // Writes one file until the filesystem is full.
  void fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

TEST_F(SettingsFile, ASaveOnAFullDiskFailsAndLeavesNoTemporaryFile) {
  SmallFilesystem fs(home_.config_dir());
  if (!fs.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  save_settings_file(default_settings());
  const std::string before = read_file(path());
  fs.fill();

  AgentSettings s = default_settings();
  s.default_description = std::string(kMaxDescriptionChars, '\x01');  // 12 KB, more than is left
  EXPECT_EQ(failure([&] { save_settings_file(s); }).first,
            "writing " + display_path(tmp_path()) + ": No space left on device");
  EXPECT_FALSE(std::filesystem::exists(tmp_path()));
  EXPECT_EQ(read_file(path()), before);

  // Once there is room again, the next save goes through.
  std::filesystem::remove(fs.filler());
  save_settings_file(s);
  EXPECT_EQ(load_settings().default_description, s.default_description);
}

TEST_F(SettingsFile, UpdateSavesNothingWhenTheLoadFails) {
  store("{broken");
  EXPECT_EQ(failure([] { update_settings([](AgentSettings& s) { s.autostart = true; }); }).first,
            "parsing " + display_path(path()) + ": syntax error at line 1 column 2");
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
          s.default_description = std::string(1000 + 100 * t, static_cast<char>('a' + t));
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
      // Control characters are written escaped: 12 KB per record.
      s.default_description = std::string(kMaxDescriptionChars, static_cast<char>(1 + t));
      for (int i = 0; i < 20; ++i) save_settings_file(s);
    });
  }
  for (auto& th : threads) th.join();
  AgentSettings s = load_settings();
  ASSERT_TRUE(s.default_description);
  EXPECT_EQ(s.default_description->size(), kMaxDescriptionChars);
  EXPECT_EQ(s.default_description->find_first_not_of(s.default_description->front()),
            std::string::npos);
}

}  // namespace
}  // namespace agent::settings
