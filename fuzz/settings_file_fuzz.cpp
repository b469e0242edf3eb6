// settings.json as the agent reads it: any text is refused with a reader message or read into
// a record that the writer puts back into a file reading to the same record.
#include <string>

#include "core/error.h"
#include "fuzz_support.h"
#include "settings/settings_json.h"

namespace s = agent::settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  s::AgentSettings read;
  try {
    read = s::parse_agent_settings(agent::fuzz::text_of(data, size));
  } catch (const agent::Error& e) {
    FUZZ_CHECK(*e.what() != '\0');
    return 0;
  }

  std::string file = s::format_settings_file(read);
  s::AgentSettings again;
  try {
    again = s::parse_agent_settings(file);
  } catch (const agent::Error& e) {
    std::fprintf(stderr, "saved file does not read back: %s\n%s\n", e.what(), file.c_str());
    std::abort();
  }
  FUZZ_CHECK(s::settings_to_json(again) == s::settings_to_json(read));
  FUZZ_CHECK(s::format_settings_file(again) == file);
  return 0;
}
