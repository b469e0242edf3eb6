#include "service/running_timer.h"

namespace agent::service {
namespace {

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

RunningTimer running_timer_from_json(const nlohmann::json& answer) {
  RunningTimer timer;
  if (!answer.is_object()) return timer;
  timer.start_time = text_member(answer, "startTime");
  timer.description = text_member(answer, "description");
  timer.entry_id = text_member(answer, "id");
  timer.running = timer.start_time.has_value();
  return timer;
}

nlohmann::ordered_json running_timer_to_json(const RunningTimer& timer) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["running"] = timer.running;
  j["startTime"] = text_or_null(timer.start_time);
  j["description"] = text_or_null(timer.description);
  j["entryId"] = text_or_null(timer.entry_id);
  return j;
}

}  // namespace agent::service
