// startup.log in the logs folder: "{unix seconds} {text}\n" per line. Any thread, any time,
// before or after the diagnostic log exists; every failure is swallowed.
#pragma once

#include <string>

namespace agent {

void append_startup_log(const std::string& text);

}  // namespace agent
