#include "service/service_session.h"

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
  auto request = api::new_api_request(session.client, method,
                                      api::api_url(session.credentials.api_base_url, path));
  api::with_bearer_token(request, session.credentials.bearer_token);
  api::with_workspace_header(request, session.credentials.workspace_id);
  api::with_json_header(request, json_header);
  return request;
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
