#include "api/api_bodies.h"

#include "api/api_client.h"
#include "core/strict_json.h"
#include "core/utf8.h"

namespace agent::api {

std::string json_body_text(const nlohmann::json& body) {
  // nlohmann::json keeps object keys in a std::map, whose order is ascending byte order.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_body_text(const nlohmann::ordered_json& body) {
  return json_body_text(nlohmann::json::parse(
      body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

nlohmann::json parse_answer_json(std::string_view text,
                                 const nlohmann::json::parser_callback_t& callback) {
  // The parser keeps a frame per open container; the limit bounds that, and keeps the value
  // shallow enough for everything that later walks it recursively.
  auto bounded = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) && depth >= kAnswerNestingLimit) {
      throw Error(kNestingTooDeep);
    }
    return callback ? callback(depth, event, parsed) : true;
  };
  try {
    return nlohmann::json::parse(text, bounded);
  } catch (const nlohmann::json::exception& e) {
    throw Error(e.what());
  }
}

nlohmann::json read_json_body(const ApiResponse& response) {
  if (!response.body_read || response.body_truncated) throw DecodeError();
  try {
    return parse_answer_json(response.body);
  } catch (const Error&) {
    throw DecodeError();
  }
}

nlohmann::json parse_json_noting_duplicates(std::string_view text,
                                            const strict_json::DuplicateKeyHandler& on_duplicate) {
  return parse_answer_json(text, strict_json::noting_duplicates(on_duplicate));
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

std::string read_text_body(const ApiResponse& response) {
  if (!response.body_read) return "";
  return utf8::decode_lossy(response.body);
}

namespace {

// Finds a secret in a stream of bytes in linear time (Knuth-Morris-Pratt), so a hostile text of
// near-matches cannot make the search quadratic.
class SecretMatcher {
 public:
  explicit SecretMatcher(std::string_view secret) : secret_(secret), fail_(secret.size(), 0) {
    for (std::size_t i = 1, k = 0; i < secret_.size(); ++i) {
      while (k > 0 && secret_[i] != secret_[k]) k = fail_[k - 1];
      if (secret_[i] == secret_[k]) ++k;
      fail_[i] = k;
    }
  }
  // Feeds one byte; true when it completes an occurrence (matching then starts afresh, so
  // occurrences never overlap, the earliest winning).
  bool feed(char c) {
    while (matched_ > 0 && c != secret_[matched_]) matched_ = fail_[matched_ - 1];
    if (c == secret_[matched_]) ++matched_;
    if (matched_ < secret_.size()) return false;
    matched_ = 0;
    return true;
  }
  std::size_t matched() const { return matched_; }

 private:
  std::string_view secret_;
  std::vector<std::size_t> fail_;
  std::size_t matched_ = 0;
};

constexpr std::string_view kRedacted = "[redacted]";

// Redacts `text` in one pass into `out`; stops early once `stop(out)` is true, with every
// byte read so far either written or part of a pending partial match.
template <typename Stop>
void redact_into(std::string& out, std::string_view text, std::string_view secret, Stop stop) {
  SecretMatcher matcher(secret);
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    std::size_t held = matcher.matched();
    if (matcher.feed(text[i])) {
      out += kRedacted;
    } else if (matcher.matched() <= held) {
      // The bytes the matcher let go of are final text now.
      std::size_t start = i - held;
      std::size_t released = held + 1 - matcher.matched();
      out.append(text, start, released);
    }
    if (stop(out)) return;
  }
  out.append(text, text.size() - matcher.matched(), matcher.matched());
}

}  // namespace

std::string redact_secret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::string out;
  out.reserve(text.size());
  redact_into(out, text, secret, [](const std::string&) { return false; });
  return out;
}

std::string refusal_excerpt(std::string_view text, std::string_view secret, std::size_t n) {
  if (secret.empty()) return std::string(utf8::prefix(text, n));
  // Characters are counted as utf8::prefix counts them: the first byte, then every byte that
  // does not continue a sequence. Once the redacted text has begun character n + 1, its first
  // n characters are final.
  std::string out;
  std::size_t counted = 0;
  std::size_t seen = 0;
  redact_into(out, text, secret, [&](const std::string& o) {
    for (; seen < o.size(); ++seen) {
      if (seen == 0 || (static_cast<unsigned char>(o[seen]) & 0xC0) != 0x80) ++counted;
    }
    return counted > n;
  });
  return std::string(utf8::prefix(out, n));
}

}  // namespace agent::api
