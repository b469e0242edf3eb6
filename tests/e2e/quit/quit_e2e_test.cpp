// SIGTERM or the tray's Quit to a tracking agent whose queue holds 120 segments, against a service
// that takes seconds to answer each one: the process exits within a bound far below what sending
// them all would take, the rows it did not send stay in agent.db, and the next start delivers every
// one of them to the service once.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/time_text.h"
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
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kWorkspace = "0190d5a2-0000-7000-8000-000000000001";
constexpr int kRows = 120;

class QuitDeadline : public ::testing::Test {
 protected:
  EnvChanges env() const {
    EnvChanges e = agent_home_env(bus_, home_, x_.display());
    e.insert_or_assign("PELMITRAX_LOG", std::nullopt);
    return e;
  }
  std::filesystem::path data_dir() const { return home_ / "data/desktop-agent"; }

  void pair() {
    json settings = paired_settings(service_.base_url(), kWorkspace);
    settings["capture_interval_seconds"] = 2;
    settings["sync_interval_seconds"] = 10;
    settings["language"] = "en";
    ProcessResult r = pair_agent(home_, settings, env(), "pmx_quit_token");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Segments an earlier run left unsent, oldest first.
  void queue_rows() {
    std::filesystem::create_directories(data_dir());
    queue::Connection db = queue::open_local_buffer(data_dir());
    const auto now = time_text::unix_seconds(time_text::Clock::now());
    for (int i = 0; i < kRows; ++i) {
      const std::string id = "0190d5a2-0000-7000-8000-" + std::to_string(100000000000 + i);
      db.prepare(
            "INSERT INTO pending_segments (id, workspace_id, started_at, ended_at, app_name, "
            "duration_seconds, created_at) VALUES (?1, ?2, ?3, ?4, 'Editor', 60, ?5)")
          .bind(1, id)
          .bind(2, std::string(kWorkspace))
          .bind(3, now - 100000 + i * 60)
          .bind(4, now - 100000 + i * 60 + 60)
          .bind(5, now - 1000 + i)
          .run();
      ids_.insert(id);
    }
  }
  std::set<std::string> queued_ids() const {
    std::set<std::string> out;
    auto db = queue::Connection::open(data_dir() / "agent.db", 5000);
    auto st = db.prepare("SELECT id FROM pending_segments");
    while (st.step()) out.insert(st.column_text(0));
    return out;
  }

  // The service as it dedupes: a sourceRef it already holds answers 409. What it receives is
  // stored on receipt, before the delay: an answer the agent gives up on may still be taken.
  void slow_service(std::chrono::milliseconds delay) {
    {
      std::lock_guard lock(mu_);
      delay_ = delay;
    }
    service_.set_handler("POST /time-entries", [this](const fake::RecordedRequest& r) {
      std::lock_guard lock(mu_);
      const std::string ref = json::parse(r.body).value("sourceRef", "");
      const int seen = received_[ref]++;
      if (seen > 0) return fake::Reply::status_only(409).after(delay_);
      return fake::Reply::json(201, {{"id", "te-" + ref}}).after(delay_);
    });
  }

  // The tray menu of the agent that registered most recently.
  TrayMenu new_tray_menu() {
    return wait_for_tray_menu(host_, bus_.address(), {"Start tracking"}, 15s, &seen_items_);
  }
  void click(const TrayMenu& m, const std::string& label) {
    click_tray_entry(bus_.address(), m, label);
  }
  std::size_t posts() { return service_.requests_to("POST /time-entries").size(); }

  TempDir home_;
  PrivateBus bus_{true};
  FakeTrayHost host_{bus_.address()};
  std::set<std::string> seen_items_;
  PrivateXServer x_;
  fake::FakeService service_;
  std::set<std::string> ids_;
  std::mutex mu_;
  std::chrono::milliseconds delay_{0};
  std::map<std::string, int> received_;
};

TEST_F(QuitDeadline, AQuitEndsTheAgentWithinSecondsAndTheNextStartSendsEveryRowOnce) {
  pair();
  if (HasFatalFailure()) return;
  queue_rows();

  // 2 s an answer would have kept the old agent about 100 s; 12 s about 600 s. A logout's
  // SIGTERM, then the tray's Quit item.
  struct Quit {
    std::chrono::milliseconds delay;
    bool by_tray;
  };
  for (const Quit q : {Quit{2000ms, false}, Quit{12000ms, true}}) {
    SCOPED_TRACE(std::to_string(q.delay.count()) + " ms an answer" + (q.by_tray ? ", tray" : ""));
    slow_service(q.delay);
    Process agent({AGENT_BINARY, "--minimised"}, env());
    TrayMenu menu = new_tray_menu();
    ASSERT_FALSE(menu.ids.empty()) << agent.wait(1s).err;
    const std::size_t before = posts();
    click(menu, "Start tracking");
    // The first upload tick has a request in flight.
    ASSERT_TRUE(wait_until([&] { return posts() > before; }, 30s)) << agent.wait(1s).err;

    const auto quit_at = SteadyClock::now();
    if (q.by_tray) {
      click(menu, "Quit Pelmitrax");
    } else {
      agent.kill(SIGTERM);
    }
    ProcessResult r = agent.wait(60s);
    const auto took = SteadyClock::now() - quit_at;
    EXPECT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(took, 30s) << r.err;
    std::printf("exit %lld ms after the quit\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    // What was not sent is still queued (beside the run's own last segment).
    std::size_t left = 0;
    for (const auto& id : queued_ids()) left += ids_.count(id);
    EXPECT_GT(left, 0u);
  }

  // A quick service: the next start delivers the rest, then a quit finds nothing left.
  slow_service(0ms);
  Process agent({AGENT_BINARY, "--minimised"}, env());
  TrayMenu menu = new_tray_menu();
  ASSERT_FALSE(menu.ids.empty()) << agent.wait(1s).err;
  click(menu, "Start tracking");
  EXPECT_TRUE(wait_until([&] { return queued_ids().empty(); }, 90s))
      << queued_ids().size() << " rows still queued";
  agent.kill(SIGTERM);
  ProcessResult r = agent.wait(30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;

  std::lock_guard lock(mu_);
  // Every row reached the service, and it stored each once (a resend is a 409). A request in
  // flight when a quit's deadline came may have been received and is sent again: at most one
  // such request per quit.
  int resent = 0;
  for (const auto& id : ids_) {
    ASSERT_TRUE(received_.count(id)) << "lost " << id;
    resent += received_.at(id) - 1;
  }
  EXPECT_LE(resent, 2);
}

}  // namespace
}  // namespace agent::test
