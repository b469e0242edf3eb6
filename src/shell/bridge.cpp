#include "shell/bridge.h"

#include <fmt/format.h>

#include "shell/app_config.h"
#include "shell/page_serving.h"

namespace agent::shell {

std::string reply_body(bool ok, const nlohmann::ordered_json& value) {
  using nlohmann::json;
  constexpr auto kReplace = json::error_handler_t::replace;
  json body = ok ? json{{"ok", true}, {"json", value.dump(-1, ' ', false, kReplace)}}
                 : json{{"ok", false},
                        {"error", value.is_string() ? value.get<std::string>()
                                                    : value.dump(-1, ' ', false, kReplace)}};
  return body.dump(-1, ' ', false, kReplace);
}

std::string new_invoke_key() {
  return fmt::format("{:016x}{:016x}", random_nonce(), random_nonce());
}

std::string bridge_script(const std::string& invoke_key) {
  // The key lives only in this closure; the global object is frozen so a page cannot swap
  // the functions that carry it.
  return fmt::format(R"JS((function () {{
  if (window.__PELMITRAX__) return;
  var KEY = {key};
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.{handler};
  var listeners = new Map();
  // Every answer comes back as the shell's reply text on the reply's message channel, which
  // WebKit hands to the page as a rejection; a successful one resolves from there.
  function settle(e) {{
    var text = e && typeof e.message === 'string' ? e.message : String(e);
    var r;
    try {{ r = JSON.parse(text); }} catch (x) {{ throw text; }}
    if (r && r.ok === true) return typeof r.json === 'string' ? r.json : 'null';
    throw (r && typeof r.error === 'string') ? r.error : text;
  }}
  // The answer's JSON text as it came: a poll can compare it with the last one and skip
  // parsing when it is the same.
  function invokeText(name, args) {{
    if (!handler) return Promise.reject('bridge unavailable');
    var msg = {{ key: KEY, name: String(name), args: args === undefined ? {{}} : args }};
    return handler.postMessage(msg).then(function () {{
      throw 'bridge: malformed answer';
    }}, settle);
  }}
  function invoke(name, args) {{
    return invokeText(name, args).then(JSON.parse);
  }}
  var event = Object.freeze({{
    listen: function (name, callback) {{
      return invoke('plugin:event|listen', {{ event: String(name) }}).then(function (id) {{
        listeners.set(id, {{ event: String(name), callback: callback }});
        return id;
      }});
    }},
    unlisten: function (id) {{
      listeners.delete(id);
      return invoke('plugin:event|unlisten', {{ eventId: id }});
    }},
    emit: function (name, payload) {{
      return invoke('plugin:event|emit', {{ event: String(name), payload: payload === undefined ? null : payload }});
    }}
  }});
  function dispatch(name, payload) {{
    listeners.forEach(function (l, id) {{
      if (l.event === name) {{
        try {{ l.callback({{ event: name, id: id, payload: payload }}); }}
        catch (e) {{ setTimeout(function () {{ throw e; }}); }}
      }}
    }});
  }}
  Object.defineProperty(window, '__PELMITRAX__', {{
    value: Object.freeze({{ invoke: invoke, invokeText: invokeText, event: event }}), writable: false, configurable: false
  }});
  Object.defineProperty(window, '__PELMITRAX_DISPATCH__', {{ value: dispatch, writable: false, configurable: false }});
}})();
)JS",
                     fmt::arg("key", nlohmann::json(invoke_key).dump()),
                     fmt::arg("handler", kBridgeHandler));
}

std::optional<std::string> shell_command_key(const std::string& name) {
  std::string_view prefix = kShellCommandPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rest = name.substr(prefix.size());
  auto bar = rest.find('|');
  if (bar == std::string::npos || bar == 0 || bar + 1 == rest.size()) return rest;
  return rest.substr(0, bar) + ":" + rest.substr(bar + 1);
}

bool is_app_page(const std::string& uri) {
  std::string origin = std::string(kPageScheme) + "://" + kPageHost;
  return uri.size() > origin.size() && uri.compare(0, origin.size(), origin) == 0 &&
         (uri[origin.size()] == '/' || uri[origin.size()] == '?' || uri[origin.size()] == '#');
}

Admission admit_call(const nlohmann::json& message, const std::string& invoke_key,
                     const std::string& page_uri, const std::string& label,
                     const std::map<std::string, std::set<std::string>>& permissions) {
  Admission a;
  if (!message.is_object() || !message.contains("key") || !message["key"].is_string() ||
      message["key"].get<std::string>() != invoke_key) {
    a.error = "invalid invoke key";
    return a;
  }
  if (!message.contains("name") || !message["name"].is_string()) {
    a.error = "invalid call: no command name";
    return a;
  }
  a.call.name = message["name"].get<std::string>();
  if (!is_app_page(page_uri)) {
    a.error = fmt::format("command {} not allowed from origin {}", a.call.name, page_uri);
    return a;
  }
  if (message.contains("args") && !message["args"].is_null()) {
    if (!message["args"].is_object()) {
      a.error = fmt::format("invalid args for command `{}`: expected a JSON object", a.call.name);
      return a;
    }
    a.call.args = message["args"];
  }
  if (auto key = shell_command_key(a.call.name)) {
    auto it = permissions.find(*key);
    if (it == permissions.end() || !it->second.count(label)) {
      a.error = fmt::format("{} not allowed on window {}", a.call.name, label);
      return a;
    }
    a.route = Admission::Route::Shell;
    a.shell_key = *key;
    return a;
  }
  a.route = Admission::Route::Program;
  return a;
}

}  // namespace agent::shell
