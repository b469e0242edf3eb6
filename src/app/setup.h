// The shell's set-up hook and second-instance callback. Main thread.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace agent::app {

void setup_app(shell::App& app);

void on_second_instance(shell::App& app, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace agent::app
