// One message from a page as the shell receives it: admitted or refused by the bridge, and for
// a program command its arguments decoded by the command's table entry. A refusal is always
// the argument error; a decoded call answers every key its handler will ask for.
#include <string>

#include "commands/dispatch.h"
#include "core/error.h"
#include "fuzz_support.h"
#include "shell/app_config.h"
#include "shell/bridge.h"

namespace commands = agent::commands;
namespace shell = agent::shell;

namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

void use_every_key(const commands::CommandEntry& entry, const commands::DecodedArgs& args) {
  for (const commands::ArgSpec& spec : entry.args) {
    switch (spec.type) {
      case commands::ArgType::Text:
        (void)args.text(spec.key);
        break;
      case commands::ArgType::OptionalText:
        (void)args.optional_text(spec.key);
        break;
      case commands::ArgType::OptionalBool:
        (void)args.optional_bool(spec.key);
        break;
      case commands::ArgType::Settings:
        (void)args.settings(spec.key);
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json message = nlohmann::json::parse(agent::fuzz::text_of(data, size), nullptr, false);
  static const std::map<std::string, std::set<std::string>> permissions = {
      {"window:show", {"main", "mini-timer"}}, {"notification:notify", {"main"}}};
  static const std::string page =
      std::string(shell::kPageScheme) + "://" + shell::kPageHost + "/index.html";

  shell::Admission admission = shell::admit_call(message, kKey, page, "main", permissions);
  if (admission.route != shell::Admission::Route::Program) return 0;
  FUZZ_CHECK(admission.call.args.is_object());
  const commands::CommandEntry* entry = commands::find_command(admission.call.name);
  if (!entry) return 0;
  commands::DecodedArgs args;
  try {
    args = commands::decode_args(*entry, admission.call.args);
  } catch (const agent::Error& e) {
    std::string_view text = e.what();
    FUZZ_CHECK(text.starts_with("invalid args `"));
    return 0;
  }
  use_every_key(*entry, args);
  return 0;
}
