#include "app/setup.h"

#include "core/log.h"
#include "core/startup_log.h"

namespace agent::app {

void setup_app(shell::App&) {
  append_startup_log("plugins.ready");
  append_startup_log("setup.begin");
  append_startup_log("setup.done");
}

void on_second_instance(shell::App&, const std::vector<std::string>& args,
                        const std::string& cwd) {
  // Until the windows exist, a second launch is only noted in the diagnostic log.
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
  log::debug("", "second instance: cwd={} args={}", cwd, joined);
}

}  // namespace agent::app
