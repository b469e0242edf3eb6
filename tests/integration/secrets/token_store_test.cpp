// The token entry against a real gnome-keyring on a private session bus (one per test
// process), and an unreachable Secret Service in a child process, since libsecret keeps its
// connection for the life of a process.
#include "secrets/token_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "core/error.h"
#include "secrets/credentials.h"
#include "settings/settings.h"
#include "support/keyring_lock.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace agent::secrets {
namespace {

constexpr const char* kChildVariable = "AGENT_SECRETS_TEST_CHILD";

bool in_child() { return std::getenv(kChildVariable) != nullptr; }

class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (in_child()) return;
    bus_ = std::make_unique<test::PrivateBus>(true);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override { bus_.reset(); }

 private:
  std::unique_ptr<test::PrivateBus> bus_;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

template <typename F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// As failure(), on a thread of its own: a call that waits for an unlock prompt nobody answers
// would otherwise hold the test until its time-out.
template <typename F>
std::string bounded_failure(F f) {
  auto outcome = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = outcome->get_future();
  std::thread([outcome, f] { outcome->set_value(failure(f)); }).detach();
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "(no answer)";
  return answer.get();
}

class TokenStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (in_child()) GTEST_SKIP();
    delete_token();
  }
  test::ScopedHome home_;
};

TEST_F(TokenStore, StoreReadReplaceAndDelete) {
  EXPECT_EQ(read_bearer_token(), std::nullopt);
  store_token("pmxagent:first");
  EXPECT_EQ(read_bearer_token(), "pmxagent:first");
  store_token("pmxagent:second");
  EXPECT_EQ(read_bearer_token(), "pmxagent:second");
  delete_token();
  EXPECT_EQ(read_bearer_token(), std::nullopt);
}

TEST_F(TokenStore, SecretsAreKeptExactly) {
  for (std::string token : {std::string(""), std::string("  spaced token \n"),
                            std::string("pmxagent:é✓\"\\"), std::string(4096, 'x')}) {
    store_token(token);
    EXPECT_EQ(read_bearer_token(), token);
  }
}

// Items written by another client: matched by the two names alone, whatever else they carry.
TEST_F(TokenStore, ItemsOfAnotherClientAreReadByTheirTwoNames) {
  auto store = [](const std::string& secret, std::vector<std::string> extra) {
    // The secret goes in on standard input, as with any client; the attributes follow it.
    std::vector<std::string> argv = {
        "/bin/sh", "-c",
        "secret=\"$1\"; shift; printf %s \"$secret\" | secret-tool store --label=other \"$@\"",
        "sh", secret};
    for (const char* a : {"service", kTokenService, "username", kTokenUser}) argv.push_back(a);
    argv.insert(argv.end(), extra.begin(), extra.end());
    test::ProcessResult r = test::run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  };
  store("pmxagent:from-elsewhere", {"note", "one"});
  EXPECT_EQ(read_bearer_token(), "pmxagent:from-elsewhere");
  store("pmxagent:second-copy", {"note", "two"});
  EXPECT_EQ(failure([] { read_bearer_token(); }), "several keyring items match the token entry");
  delete_token();  // removes every match
  EXPECT_EQ(read_bearer_token(), std::nullopt);
}

TEST_F(TokenStore, DeletingNothingSucceedsTwice) {
  EXPECT_NO_THROW(delete_token());
  EXPECT_NO_THROW(delete_token());
}

TEST_F(TokenStore, CredentialsJoinSettingsAndToken) {
  struct Case {
    std::optional<std::string> workspace, token, outcome;
  } cases[] = {
      {std::nullopt, std::nullopt, "agent not paired (no bearer in keyring)"},
      {"w", std::nullopt, "agent not paired (no bearer in keyring)"},
      {std::nullopt, "t", "agent not paired (no workspace_id in settings)"},
      {"", "", std::nullopt},  // empty texts pass
      {"0190a1b2-0000-7000-8000-00000000000a", "pmxagent:x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace.value_or("(none)") + " / " + c.token.value_or("(none)"));
    settings::AgentSettings s = settings::default_settings();
    s.api_base_url = " http://h/api ";
    s.workspace_id = c.workspace;
    settings::save_settings_file(s);
    if (c.token)
      store_token(*c.token);
    else
      delete_token();
    if (c.outcome) {
      EXPECT_EQ(failure([] { load_agent_credentials(); }), *c.outcome);
    } else {
      AgentCredentials cred = load_agent_credentials();
      EXPECT_EQ(cred.api_base_url, " http://h/api ");
      EXPECT_EQ(cred.workspace_id, *c.workspace);
      EXPECT_EQ(cred.bearer_token, *c.token);
    }
  }
}

TEST_F(TokenStore, UnreadableSettingsFailBeforeTheStoreIsAsked) {
  std::filesystem::create_directories(home_.config_dir());
  test::write_file(home_.config_dir() / "settings.json", "{");
  store_token("t");
  EXPECT_EQ(failure([] { load_agent_credentials(); }),
            "parsing " + (home_.config_dir() / "settings.json").string() +
                ": syntax error at line 1 column 1");
}

// The login collection locked under the agent, as a keyring daemon restarted by D-Bus activation
// leaves it. This program's keyring is its own, so locking it disturbs no other test.
class LockedKeyring : public TokenStore {
 protected:
  void TearDown() override {
    if (!in_child() && test::login_keyring_locked(bus())) test::unlock_login_keyring(bus());
  }
  static std::string bus() { return std::getenv("DBUS_SESSION_BUS_ADDRESS"); }
  static void pair_workspace() {
    settings::AgentSettings s = settings::default_settings();
    s.workspace_id = "0190a1b2-0000-7000-8000-00000000000a";
    settings::save_settings_file(s);
  }
  // The whole chain of a failed store: the page sees only its first message.
  static std::string store_failure(const std::string& token) {
    return bounded_failure([token] {
      try {
        store_token(token);
      } catch (const std::exception& e) {
        throw Error(error_chain(e));
      }
    });
  }
};

TEST_F(LockedKeyring, AStoredTokenIsLockedNeverAbsentAndSurvivesEveryOperation) {
  store_token("pmxagent:kept");
  pair_workspace();
  test::lock_login_keyring(bus());
  EXPECT_EQ(bounded_failure([] { read_bearer_token(); }), kKeyringLocked);
  EXPECT_EQ(bounded_failure([] { load_agent_credentials(); }), kKeyringLocked);
  EXPECT_EQ(bounded_failure([] { delete_token(); }), kKeyringLocked);
  EXPECT_EQ(store_failure("pmxagent:new"),
            std::string("storing token in keyring: ") + kKeyringLocked);
  test::unlock_login_keyring(bus());
  EXPECT_EQ(read_bearer_token(), "pmxagent:kept");
}

// A search lists locked matches too, so a locked collection without the item has no entry; but
// a first token cannot go into it.
TEST_F(LockedKeyring, WithoutATokenThereIsNoEntryAndNoNewOneIsTaken) {
  pair_workspace();
  test::lock_login_keyring(bus());
  EXPECT_EQ(bounded_failure([] { EXPECT_EQ(read_bearer_token(), std::nullopt); }), "(no error)");
  EXPECT_EQ(bounded_failure([] { load_agent_credentials(); }),
            "agent not paired (no bearer in keyring)");
  EXPECT_EQ(bounded_failure([] { delete_token(); }), "(no error)");
  EXPECT_EQ(store_failure("pmxagent:new"),
            std::string("storing token in keyring: ") + kKeyringLocked);
  test::unlock_login_keyring(bus());
  EXPECT_EQ(read_bearer_token(), std::nullopt);
  // Unlocked again, the keyring takes the token as before.
  store_token("pmxagent:new");
  EXPECT_EQ(read_bearer_token(), "pmxagent:new");
}

// The child's checks, registered only in the child (where the session bus address leads
// nowhere), so a normal run lists no skipped test.
class ChildChecks : public ::testing::Test {
  void TestBody() override {
    EXPECT_EQ(failure([] { read_bearer_token(); }), "opening keyring entry");
    EXPECT_EQ(failure([] { store_token("t"); }), "opening keyring entry");
    EXPECT_EQ(failure([] { delete_token(); }), "opening keyring entry");
    settings::AgentSettings s = settings::default_settings();
    s.workspace_id = "w";
    settings::save_settings_file(s);
    EXPECT_EQ(failure([] { load_agent_credentials(); }), "opening keyring entry");
  }
};
const bool kChildRegistered =
    in_child() &&
    ::testing::RegisterTest("NoSecretServiceChild", "Checks", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new ChildChecks; });

TEST(NoSecretService, EveryOperationFailsWithOpeningKeyringEntry) {
  if (in_child()) GTEST_SKIP();
  test::TempDir home;
  auto r = test::run_process({"/proc/self/exe", "--gtest_filter=NoSecretServiceChild.Checks"},
                             {{kChildVariable, "1"},
                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
                              {"HOME", home.path().string()},
                              {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                              {"XDG_DATA_HOME", (home.path() / "data").string()}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace agent::secrets
