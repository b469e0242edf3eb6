// Work posted to the main thread runs there as a GLib source: a piece of it that throws is
// logged, and the loop goes on serving what comes after it.
#include "shell/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "support/captured_log.h"

namespace agent::shell {
namespace {

TEST(MainThread, PostedWorkThatThrowsIsLoggedAndTheLoopGoesOn) {
  test::CapturedLog log;
  bool after = false;
  std::thread worker([&] {
    post_to_main([] { throw std::runtime_error("a reply could not be made"); });
    post_to_main([] { throw 7; });
    post_to_main([&] { after = true; });
  });
  worker.join();
  while (!after) g_main_context_iteration(nullptr, TRUE);
  std::string text = log.text();
  EXPECT_NE(text.find("work posted to the main thread failed: a reply could not be made"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("work posted to the main thread failed with a non-standard exception"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace agent::shell
