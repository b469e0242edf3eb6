// UUID version 7 (unix milliseconds + random bits) in hyphenated lower-case text. Any thread.
#pragma once

#include <string>

namespace agent {

std::string uuid_v7();

}  // namespace agent
