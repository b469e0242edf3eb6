// The pasted connection code: any text is either refused with a user message or accepted as a
// code that meets every rule the import relies on before it stores anything.
#include <string>

#include "commands/connection_code.h"
#include "core/error.h"
#include "fuzz_support.h"

using agent::commands::ConnectionCode;
using agent::commands::kTokenPrefix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ConnectionCode code;
  try {
    code = agent::commands::parse_connection_code(agent::fuzz::text_of(data, size));
  } catch (const agent::Error& e) {
    FUZZ_CHECK(*e.what() != '\0');
    return 0;
  }
  const std::string& url = code.api_base_url;
  FUZZ_CHECK(url.starts_with("http://") || url.starts_with("https://"));
  FUZZ_CHECK(url.ends_with("/api"));
  FUZZ_CHECK(agent::commands::is_uuid_shaped(code.workspace_id));
  FUZZ_CHECK(code.token.starts_with(kTokenPrefix) && code.token.size() > kTokenPrefix.size());
  // Trimmed: nothing the user could not see at either end.
  for (const std::string* text : {&code.api_base_url, &code.token}) {
    FUZZ_CHECK(text->front() != ' ' && text->back() != ' ');
    FUZZ_CHECK(text->front() != '\n' && text->back() != '\n');
  }
  return 0;
}
