// A page call no worker can take: the system refuses a thread (a session's task limit), the
// call is answered with an error at once, the caller goes on, and the pool serves again once
// threads can be made.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "commands/dispatch.h"
#include "support/call_command.h"
#include "support/temp_dir.h"

namespace agent::commands {
namespace {

using test::error_text;

TEST(RefusedCall, IsAnsweredWithAnErrorAndThePoolStaysUsable) {
  agent::test::ScopedHome home;
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  rt::WorkerPool pool(2, std::chrono::seconds(30), [refuse](std::function<void()> body) {
    if (*refuse) throw std::system_error(EAGAIN, std::generic_category());
    std::thread(std::move(body)).detach();
  });
  auto lanes = [&](rt::Lane) -> rt::WorkerPool& { return pool; };

  auto call = [&](const std::string& name) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    auto answer = promise->get_future();
    CommandRequest request;
    request.name = name;
    request.respond = [promise](CommandOutcome o) { promise->set_value(std::move(o)); };
    EXPECT_TRUE(dispatch_command(std::move(request), lanes)) << name;
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready) << name;
    return answer.get();
  };

  for (const char* name : {"cmd_has_token", "cmd_get_settings", "cmd_timer_status"})
    EXPECT_EQ(error_text(call(name)),
              std::string("command ") + name +
                  " was not run: no worker thread could be started: " + std::strerror(EAGAIN));

  *refuse = false;
  CommandOutcome settings = call("cmd_get_settings");
  EXPECT_TRUE(settings.ok) << error_text(settings);
  EXPECT_TRUE(settings.value.is_object());
}

}  // namespace
}  // namespace agent::commands
