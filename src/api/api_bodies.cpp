// Request bodies and answer reading: compact sorted JSON out, JSON or lossy text in.
#include <set>

#include "api/api_client.h"

namespace agent::api {

std::string json_body_text(const nlohmann::json& body) {
  // nlohmann::json keeps object keys in a std::map, whose order is ascending byte order.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_body_text(const nlohmann::ordered_json& body) {
  return json_body_text(nlohmann::json::parse(
      body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

nlohmann::json read_json_body(const ApiResponse& response) {
  if (!response.body_read || response.body_truncated) throw DecodeError();
  try {
    return nlohmann::json::parse(response.body);
  } catch (const nlohmann::json::exception&) {
    throw DecodeError();
  }
}

nlohmann::json parse_json_noting_duplicates(std::string_view text, const DuplicateKeyHandler& on_duplicate) {
  struct Frame {
    bool object;
    std::string pointer;
    std::string key;
    long index = -1;
    std::set<std::string> keys;
  };
  std::vector<Frame> open;
  auto child_pointer = [&]() -> std::string {
    if (open.empty()) return "";
    Frame& top = open.back();
    if (top.object) return top.pointer + "/" + top.key;
    return top.pointer + "/" + std::to_string(++top.index);
  };
  auto track = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        std::string pointer = child_pointer();
        open.push_back({event == E::object_start, std::move(pointer), {}, -1, {}});
        break;
      }
      case E::object_end:
      case E::array_end:
        open.pop_back();
        break;
      case E::key: {
        Frame& top = open.back();
        top.key = parsed.get_ref<const std::string&>();
        if (!top.keys.insert(top.key).second) on_duplicate(top.pointer, top.key);
        break;
      }
      case E::value:
        if (!open.empty() && !open.back().object) ++open.back().index;
        break;
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, track);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

nlohmann::json parse_json_record(std::string_view text) {
  return parse_json_noting_duplicates(text, [](const std::string&, const std::string& key) {
    throw Error("duplicate field `" + key + "`");
  });
}

nlohmann::json read_json_record(const ApiResponse& response) {
  if (!response.body_read || response.body_truncated) throw DecodeError();
  try {
    return parse_json_record(response.body);
  } catch (const Error&) {
    throw DecodeError();
  }
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to how many bytes form the
// invalid prefix to replace (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = b(i);
  bad = 1;
  if (lead < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char c = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

std::string read_text_body(const ApiResponse& response) {
  if (!response.body_read) return "";
  const std::string& s = response.body;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 1;
    std::size_t len = utf8_sequence(s, i, bad);
    if (len) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (std::size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + 10)) {
    text.replace(at, secret.size(), "[redacted]");
  }
  return text;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace agent::api
