// White space in the texts the upload bodies carry.
#pragma once

#include <string>
#include <string_view>

namespace agent::sync {

// Trims white space (Unicode White_Space) at both ends of UTF-8 text.
std::string trim_white_space(std::string_view text);

}  // namespace agent::sync
