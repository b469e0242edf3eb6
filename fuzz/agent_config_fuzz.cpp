// The answer of GET /screenshots/agent-config: refused with the reader's message or read
// into a policy; never another kind of failure.
#include "core/error.h"
#include "fuzz_support.h"
#include "sync/screenshot_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    agent::tracker::AgentScreenshotConfig config =
        agent::sync::parse_agent_screenshot_config(agent::fuzz::text_of(data, size));
    FUZZ_CHECK(config.jpeg_quality <= 255);
  } catch (const agent::Error& e) {
    FUZZ_CHECK(*e.what() != '\0');
  }
  return 0;
}
