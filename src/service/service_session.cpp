#include "service/service_session.h"

#include "api/service_request.h"

namespace agent::service {
namespace {

void append_form_component(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

}  // namespace

CommandSession open_command_session() {
  auto credentials = secrets::load_agent_credentials();
  auto client = api::build_api_client(api::COMMAND_HTTP_TIMEOUT);
  return CommandSession{std::move(credentials), std::move(client)};
}

api::ApiRequest service_request(CommandSession& session, api::Method method, std::string_view path,
                                std::string_view json_header) {
  const auto& c = session.credentials;
  return api::service_request(session.client, {c.api_base_url, c.bearer_token, c.workspace_id},
                              method, path, json_header);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    append_form_component(out, name);
    out += '=';
    append_form_component(out, value);
  }
  return out;
}

}  // namespace agent::service
