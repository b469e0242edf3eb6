// The page bridge: the script every app page gets (window.__PELMITRAX__) and the admission of
// one call from a page. Pure logic; the shell wires it to WebKit on the main thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

namespace agent::shell {

// The name of the script message handler the bridge posts to.
inline constexpr const char* kBridgeHandler = "pelmitrax";
// Names of the shell's own commands: "plugin:<group>|<command>".
inline constexpr const char* kShellCommandPrefix = "plugin:";

// The bridge script with this launch's invoke key built in.
std::string bridge_script(const std::string& invoke_key);

// The JSON text of one answer to a page call, as the bridge script reads it: a success
// carries its value as JSON text (so an object's keys keep their order on the way to the
// page), a failure its error text (a value that is not a text is written as JSON). Bytes
// that are not valid UTF-8 become U+FFFD in both; this never throws.
std::string reply_body(bool ok, const nlohmann::ordered_json& value);

// A fresh random invoke key (128 bits, hex).
std::string new_invoke_key();

struct BridgeCall {
  std::string name;
  nlohmann::json args = nlohmann::json::object();
};

struct Admission {
  enum class Route { Refused, Shell, Program };
  Route route = Route::Refused;
  std::string error;      // when refused
  std::string shell_key;  // "group:command" when routed to the shell
  BridgeCall call;
};

// Decides what happens to one message from the page at `page_uri` in window `label`:
// key first, then the origin, then the shell's permission table for its own commands.
Admission admit_call(const nlohmann::json& message, const std::string& invoke_key,
                     const std::string& page_uri, const std::string& label,
                     const std::map<std::string, std::set<std::string>>& permissions);

// "group:command" for "plugin:group|command"; nothing for other names.
std::optional<std::string> shell_command_key(const std::string& name);

// True for a URI of the app's own page scheme and host.
bool is_app_page(const std::string& uri);

}  // namespace agent::shell
