// The real agent with its agent.db taken away under a tracking run (removed, emptied to
// nothing, replaced by an empty file): the file comes back, the segments closed afterwards
// go into it, and after the quit every segment ever queued is at the service or still in
// agent.db. And an agent started on a data folder it cannot write stops at once, saying so,
// instead of tracking into a queue that takes nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_service/fake_service.h"
#include "queue/local_buffer.h"
#include "queue/sqlite.h"
#include "support/agent_launch.h"
#include "support/dbus_fakes.h"
#include "support/pairing.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_fixture.h"

namespace agent::test {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kWorkspace = "0190d5a2-0000-7000-8000-000000000001";

class QueueFileE2e : public ::testing::Test {
 protected:
  EnvChanges env() const {
    EnvChanges e = agent_home_env(bus_, home_, x_.display());
    e.insert_or_assign("PELMITRAX_LOG", std::nullopt);
    return e;
  }
  fs::path data_dir() const { return home_ / "data/desktop-agent"; }
  fs::path db_file() const { return data_dir() / "agent.db"; }

  // Sampling every 2 s and uploads every 10 s, the floors.
  void pair() {
    json settings = paired_settings(service_.base_url(), kWorkspace);
    settings["capture_interval_seconds"] = 2;
    settings["sync_interval_seconds"] = 10;
    settings["language"] = "en";
    ProcessResult r = pair_agent(home_, settings, env(), "pmx_queue_file_token");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Segment id to window title, as agent.db holds them now (nothing while it is missing).
  std::map<std::string, std::string> queued() const {
    std::map<std::string, std::string> out;
    if (!fs::exists(db_file())) return out;
    try {
      auto db = queue::Connection::open(db_file(), 5000);
      auto st = db.prepare("SELECT id, window_title FROM pending_segments");
      while (st.step()) out[st.column_text(0)] = st.column_optional_text(1).value_or("");
    } catch (const std::exception&) {
      // Emptied or replaced by the test a moment ago: no tables yet.
    }
    return out;
  }

  void show(const std::string& title) {
    wm_.show_window("queuefile\0Queuefile\0"s, title);
    input_.move_to(int(title.size() * 7 % 600), 100);
    input_.sync();
  }

  TrayMenu tray_menu() {
    return wait_for_tray_menu(host_, bus_.address(), {"Start tracking", "Quit Pelmitrax"}, 15s);
  }
  void click(const TrayMenu& m, const std::string& label) {
    click_tray_entry(bus_.address(), m, label);
  }

  // POST /time-entries refused with 503 until accept_ is set; accepted ids are kept.
  void time_entries() {
    service_.set_handler("POST /time-entries", [this](const fake::RecordedRequest& r) {
      std::lock_guard lock(mu_);
      json body = json::parse(r.body, nullptr, false);
      std::string ref = body.is_object() ? body.value("sourceRef", "") : "";
      if (!accept_) return fake::Reply::status_only(503);
      accepted_.insert(ref);
      return fake::Reply::json(201, {{"id", "te-" + ref}});
    });
  }

  TempDir home_;
  PrivateBus bus_{true};
  FakeTrayHost host_{bus_.address()};
  PrivateXServer x_;
  FakeWindowManager wm_;
  FakeInput input_;
  fake::FakeService service_;
  std::mutex mu_;
  bool accept_ = false;
  std::set<std::string> accepted_;
};

enum class Change { Removed, Emptied, ReplacedByAnEmptyFile };

const char* change_name(Change c) {
  switch (c) {
    case Change::Removed:
      return "Removed";
    case Change::Emptied:
      return "Emptied";
    case Change::ReplacedByAnEmptyFile:
      return "ReplacedByAnEmptyFile";
  }
  return "Unknown";
}
void PrintTo(Change c, std::ostream* os) { *os << change_name(c); }

class QueueFileTakenAway : public QueueFileE2e, public ::testing::WithParamInterface<Change> {};

TEST_P(QueueFileTakenAway, ComesBackAndNoSegmentIsLost) {
  const Change change = GetParam();
  pair();
  time_entries();

  int window = 0;
  std::string title = "w" + std::to_string(window++);
  show(title);
  Process agent({AGENT_BINARY, "--minimised"}, env());
  TrayMenu menu = tray_menu();
  ASSERT_FALSE(menu.ids.empty()) << agent.wait(1s).err;
  click(menu, "Start tracking");

  std::map<std::string, std::string> seen;  // every segment ever in agent.db
  // Changes the window every 8 s (segments of 6 s or more at a 2 s period) until `done`.
  auto track_until = [&](const std::function<bool(const std::map<std::string, std::string>&)>& done,
                         std::chrono::seconds timeout) {
    auto shown_at = std::chrono::steady_clock::now();
    return wait_until(
        [&] {
          auto now = std::chrono::steady_clock::now();
          if (now - shown_at >= 8s) {
            title = "w" + std::to_string(window++);
            show(title);
            shown_at = now;
          }
          auto q = queued();
          seen.insert(q.begin(), q.end());
          return done(q);
        },
        timeout);
  };

  // Two segments on disk before the file goes.
  ASSERT_TRUE(track_until([](const auto& q) { return q.size() >= 2; }, 90s)) << agent.wait(1s).err;
  const std::map<std::string, std::string> before = queued();

  switch (change) {
    case Change::Removed:
      fs::remove(db_file());
      break;
    case Change::Emptied: {
      // Under SQLite's own lock, so no write of the agent's lands in the middle and leaves a
      // damaged file instead of an empty one.
      queue::Connection lock = queue::Connection::open(db_file(), 5000);
      lock.exec("BEGIN EXCLUSIVE");
      fs::resize_file(db_file(), 0);
    }
      // What the emptying destroyed is the test's doing, not the agent's.
      for (const auto& [id, t] : before) seen.erase(id);
      break;
    case Change::ReplacedByAnEmptyFile:
      std::ofstream(data_dir() / "agent.db.new").close();
      fs::rename(data_dir() / "agent.db.new", db_file());
      break;
  }

  // Two segments closed after the change reach the file the path names now.
  std::set<std::string> before_ids;
  for (const auto& [id, t] : before) before_ids.insert(id);
  ASSERT_TRUE(track_until(
      [&](const auto& q) {
        int fresh = 0;
        for (const auto& [id, t] : q) fresh += before_ids.count(id) == 0;
        return fresh >= 2;
      },
      90s))
      << "no segment reached agent.db after it was changed";
  if (change != Change::Emptied) {
    auto now = queued();
    for (const auto& [id, t] : before)
      EXPECT_TRUE(now.count(id)) << "segment " << t << " from before the change was not kept";
  }

  {
    std::lock_guard lock(mu_);
    accept_ = true;
  }
  click(menu, "Quit Pelmitrax");
  ProcessResult r = agent.wait(30s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("buffer enqueue failed"), std::string::npos) << r.err;

  auto left = queued();
  std::lock_guard lock(mu_);
  for (const auto& [id, t] : seen)
    EXPECT_TRUE(accepted_.count(id) || left.count(id)) << "lost segment " << t;
  EXPECT_GE(accepted_.size() + left.size(), seen.size());
}

INSTANTIATE_TEST_SUITE_P(Changes, QueueFileTakenAway,
                         ::testing::Values(Change::Removed, Change::Emptied,
                                           Change::ReplacedByAnEmptyFile),
                         [](const auto& info) { return std::string(change_name(info.param)); });

// A read-only bind mount of the data folder: permission bits would not stop root.
class ReadOnlyMount {
 public:
  explicit ReadOnlyMount(const fs::path& dir) : dir_(dir) {
    on_ = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (on_ &&
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::umount2(dir.c_str(), MNT_DETACH);
      on_ = false;
    }
  }
  ~ReadOnlyMount() {
    if (on_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool on() const { return on_; }

 private:
  fs::path dir_;
  bool on_ = false;
};

TEST_F(QueueFileE2e, AReadOnlyDataFolderStopsTheStartWithTheDatabasePath) {
  pair();
  fs::create_directories(data_dir() / "screenshots");
  { queue::Connection c = queue::open_local_buffer(data_dir()); }  // an earlier run's queue
  ReadOnlyMount read_only(data_dir());
  if (!read_only.on()) GTEST_SKIP() << "a read-only bind mount needs root";

  Process agent({AGENT_BINARY, "--minimised"}, env());
  ProcessResult r = agent.wait(30s);
  ASSERT_FALSE(r.timed_out) << "the agent ran on a queue it cannot write";
  EXPECT_EQ(r.signal, SIGABRT) << r.err;
  const std::string expected = "FATAL tracker.init: opening sqlite buffer at " + db_file().string();
  std::string log = read_file(home_ / "data/logs/startup.log");
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_NE(r.err.find("takes no writes"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace agent::test
