// The real agent while its clocks misbehave, the way a laptop's do: the wall clock stepped 2 h
// forward or 1 h back in the middle of a window's work (an NTP step, a time-zone fix done
// wrong) while the boot and monotonic clocks run on, or the whole process stopped with
// SIGSTOP (a closed lid, a starved machine). libfaketime moves the agent's wall clock through
// its timestamp file; the fake service, in this process, keeps the real time. The time entries
// that reach POST /time-entries must stay near the time the test's user worked: no jump or gap
// billed, no segment lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/time_text.h"
#include "fake_service/fake_service.h"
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
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kWorkspace = "0190d5a2-0000-7000-8000-00000000c10c";
constexpr std::int64_t kPeriod = 2;  // the sampling period the test pairs with
constexpr auto kStopped = 15s;       // past the 10 s an agent sampling every 2 s may go without

std::optional<std::string> text(const std::string& s) { return std::optional<std::string>(s); }

std::int64_t seconds(SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// What happens in the middle of the second window's work.
struct Disturbance {
  const char* name;
  const char* offset;   // the new faketime offset; null: SIGSTOP for kStopped instead
  const char* noticed;  // the agent's log line saying it saw it (a regular expression)
};

const Disturbance kDisturbances[] = {
    {"WallClockTwoHoursForward", "+7200",
     "the wall clock moved \\+7(199|200|201)s against the elapsed time"},
    {"WallClockOneHourBack", "-3600",
     "the wall clock moved -3(599|600|601)s against the elapsed time"},
    {"StoppedWithSigstop", nullptr,
     "no sample for 1[5-9]s \\(the machine slept or the agent was stopped\\)"},
};

// Tests are named by it.
void PrintTo(const Disturbance& d, std::ostream* os) { *os << d.name; }

struct Entry {
  std::string description;
  std::int64_t start, end;
};

class ClockE2E : public ::testing::TestWithParam<Disturbance> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(LIBFAKETIME))
        << "libfaketime not found (" << LIBFAKETIME << "): install the faketime package";
    x_ = std::make_unique<PrivateXServer>();
    wm_ = std::make_unique<FakeWindowManager>();
    input_ = std::make_unique<FakeInput>();
    service_.set_handler("POST /time-entries", [](const fake::RecordedRequest& r) {
      json body = json::parse(r.body, nullptr, false);
      return fake::Reply::json(201, {{"id", "te-" + body.value("sourceRef", "")}});
    });

    json settings = paired_settings(service_.base_url(), kWorkspace);
    settings["capture_interval_seconds"] = kPeriod;
    settings["sync_interval_seconds"] = 10;
    settings["idle_threshold_seconds"] = 300;
    settings["language"] = "en";
    ProcessResult r = pair_agent(home_, settings, env(), "pmx_clock_token");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    write_file(offset_file(), "+0\n");
  }

  std::filesystem::path offset_file() const { return home_ / "faketime.rc"; }
  std::filesystem::path log_file() const { return home_ / "agent.log"; }

  EnvChanges env() const { return agent_home_env(bus_, home_, x_->display()); }

  // The agent's environment: its wall clock follows the offset file, read again on every
  // call; the monotonic and boot clocks stay real, as they do through an NTP step.
  EnvChanges agent_env() const {
    EnvChanges e = env();
    e.insert_or_assign("LD_PRELOAD", text(LIBFAKETIME));
    e.insert_or_assign("FAKETIME_TIMESTAMP_FILE", text(offset_file().string()));
    e.insert_or_assign("FAKETIME_NO_CACHE", text("1"));
    e.insert_or_assign("FAKETIME_DONT_FAKE_MONOTONIC", text("1"));
    e.insert_or_assign("FAKETIME", std::nullopt);
    e.insert_or_assign("PELMITRAX_LOG", text("info,pelmitrax_desktop_agent_lib::tracker=debug"));
    return e;
  }

  // The active window, as a window manager sets it; a pointer motion keeps the user active.
  void show(const std::string& title) {
    wm_->show_window("clock\0Clock\0"s, title);
    input_->move_to(10 + int(title.size()) * 7, 20);
    input_->sync();
  }

  // Waits until the agent's log holds `count` lines matching `pattern`.
  bool logged(const std::string& pattern, std::size_t count = 1,
              std::chrono::milliseconds timeout = 30s) {
    const std::regex re(pattern);
    return wait_until(
        [&] {
          std::string log = std::filesystem::exists(log_file()) ? read_file(log_file()) : "";
          auto n = std::distance(std::sregex_iterator(log.begin(), log.end(), re),
                                 std::sregex_iterator());
          return std::size_t(n) >= count;
        },
        timeout);
  }
  std::string log_text() const {
    return std::filesystem::exists(log_file()) ? read_file(log_file()) : "";
  }

  // The tray menu of the agent once its start and quit items are there.
  TrayMenu tray_menu() {
    return wait_for_tray_menu(host_, bus_.address(), {"Start tracking", "Quit Pelmitrax"}, 30s);
  }
  void click(const TrayMenu& m, const std::string& label) {
    click_tray_entry(bus_.address(), m, label);
  }

  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    for (const auto& r : service_.requests_to("POST /time-entries")) {
      json body = json::parse(r.body, nullptr, false);
      auto start = time_text::parse_rfc3339(body.value("startTime", ""));
      auto end = time_text::parse_rfc3339(body.value("endTime", ""));
      EXPECT_TRUE(start && end) << r.body;
      if (!start || !end) continue;
      out.push_back({body.value("description", ""), time_text::unix_seconds(*start),
                     time_text::unix_seconds(*end)});
    }
    return out;
  }

  TempDir home_;
  PrivateBus bus_{true};
  FakeTrayHost host_{bus_.address()};
  std::unique_ptr<PrivateXServer> x_;
  std::unique_ptr<FakeWindowManager> wm_;
  std::unique_ptr<FakeInput> input_;
  fake::FakeService service_;
};

TEST_P(ClockE2E, TheTimeEntriesStayNearTheTimeWorked) {
  const Disturbance& d = GetParam();
  show("one");
  // The log goes to a file the test reads while the agent runs.
  Process agent(
      {"/bin/sh", "-c", "exec \"$0\" --minimised 2>\"$1\"", AGENT_BINARY, log_file().string()},
      agent_env());
  TrayMenu menu = tray_menu();
  ASSERT_FALSE(menu.ids.empty()) << agent.wait(1s).err << log_text();
  const auto started = SteadyClock::now();
  click(menu, "Start tracking");
  ASSERT_TRUE(logged("tracker started for workspace")) << log_text();

  // Work in "one", then in "two": "one" is closed by the first sample of "two".
  std::this_thread::sleep_for(6s);
  const auto two_shown = SteadyClock::now();
  show("two");
  ASSERT_TRUE(logged("segment closed: Clock — one")) << log_text();
  const auto two_sampled_by = SteadyClock::now();

  // Ten seconds of work in "two", then the disturbance, then eight more.
  std::this_thread::sleep_until(two_sampled_by + 10s);
  const auto disturbed = SteadyClock::now();
  if (d.offset) {
    write_file(offset_file(), std::string(d.offset) + "\n");
  } else {
    agent.kill(SIGSTOP);
    std::this_thread::sleep_for(kStopped);
    agent.kill(SIGCONT);
  }
  // Not fatal: what the service was sent shows what an agent that missed it billed.
  EXPECT_TRUE(logged(d.noticed)) << log_text();
  const auto noticed = SteadyClock::now();
  std::this_thread::sleep_until(noticed + 8s);
  show("three");
  EXPECT_TRUE(logged("segment closed: Clock — two", 2)) << log_text();
  const auto two_closed_by = SteadyClock::now();

  click(menu, "Quit Pelmitrax");
  ProcessResult r = agent.wait(60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << log_text();
  const auto run_length = seconds(SteadyClock::now() - started);

  std::vector<Entry> all = entries();
  std::int64_t total = 0;
  for (const Entry& e : all) {
    EXPECT_GE(e.end - e.start, 5) << e.description;
    EXPECT_LE(e.end - e.start, run_length) << e.description;
    total += e.end - e.start;
  }
  // The time a stopped agent could not see is billed to nobody.
  const std::int64_t billable = run_length - (d.offset ? 0 : seconds(kStopped) - kPeriod);
  EXPECT_LE(total, billable + kPeriod) << "more time billed than was worked";

  std::vector<Entry> two;
  std::copy_if(all.begin(), all.end(), std::back_inserter(two),
               [](const Entry& e) { return e.description == "Clock — two"; });
  ASSERT_EQ(two.size(), 2u) << "both halves of the disturbed window reach the service\n"
                            << log_text();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const Entry& e) { return e.description == "Clock — one"; }),
            1);
  // The halves in the order they were worked: after a step back the later one starts earlier.
  const bool stepped_back = d.offset && d.offset[0] == '-';
  std::sort(two.begin(), two.end(), [&](const Entry& a, const Entry& b) {
    return stepped_back ? a.start > b.start : a.start < b.start;
  });
  const Entry& before = two[0];
  const Entry& after = two[1];
  // Each half holds the work around it: at least from the sample that began it to the
  // disturbance (or from the one after it to "three"), whole seconds truncated.
  const std::int64_t before_floor =
      seconds(disturbed - two_sampled_by) - (d.offset ? 1 : kPeriod + 1);
  EXPECT_GE(before.end - before.start, before_floor);
  EXPECT_GE(after.end - after.start, 8 - 1);
  // And together no more than the time "two" was worked; a stopped agent's gap not at all.
  std::int64_t worked = seconds(two_closed_by - two_shown) + 1;
  if (!d.offset) worked -= seconds(kStopped) - kPeriod;
  EXPECT_LE((before.end - before.start) + (after.end - after.start), worked);
  // The second half was read by the stepped clock.
  if (d.offset) {
    EXPECT_GE(stepped_back ? before.end - after.start : after.start - before.end,
              stepped_back ? 3000 : 7000);
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, ClockE2E, ::testing::ValuesIn(kDisturbances),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace agent::test
