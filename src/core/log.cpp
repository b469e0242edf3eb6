#include "core/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "core/time_text.h"

namespace agent::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct Config {
  std::vector<Directive> directives{{"", Level::Info}};
  bool colour = false;
  int fd = 2;
};

std::mutex g_mutex;  // guards writes so records never interleave
Config g_config;
std::atomic<Level> g_max_level{Level::Info};

std::optional<Level> parse_level(std::string_view text) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "off") return Level::Off;
  if (t == "error") return Level::Error;
  if (t == "warn") return Level::Warn;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::vector<Directive> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  while (true) {
    size_t comma = filter.find(',');
    std::string_view part = trim(filter.substr(0, comma));
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is a level for every target, or else a target at every level.
        if (auto level = parse_level(part))
          out.push_back({"", *level});
        else
          out.push_back({std::string(part), Level::Trace});
      } else if (auto level = parse_level(trim(part.substr(eq + 1)))) {
        out.push_back({std::string(trim(part.substr(0, eq))), *level});
      } else {
        std::fprintf(stderr, "warning: invalid logging spec '%.*s', ignoring it\n",
                     static_cast<int>(part.size()), part.data());
      }
    }
    if (comma == std::string_view::npos) break;
    filter.remove_prefix(comma + 1);
  }
  if (out.empty()) out.push_back({"", Level::Error});
  return out;
}

Level level_for(const std::vector<Directive>& directives, std::string_view target) {
  // The longest matching target prefix wins; a later directive of equal length overrides.
  Level level = Level::Off;
  size_t best = 0;
  bool found = false;
  for (const auto& d : directives) {
    if (target.substr(0, d.target.size()) != d.target) continue;
    if (!found || d.target.size() >= best) {
      best = d.target.size();
      level = d.level;
      found = true;
    }
  }
  return level;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "";
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[36m";
    case Level::Off:
      break;
  }
  return "";
}

// A message as it goes into a record. Further lines are indented so each record stays
// recognisable. Every other control character (C0, DEL, and C1 when written as UTF-8) would act
// on the terminal or the reader instead of showing: a lone carriage return overwrites the
// record, an escape sequence from a window title recolours or moves the cursor. Each is written
// as "\x" and its code point in two lower-case hexadecimal digits; everything else is copied.
void append_message(std::string& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&](unsigned code) {
    out += "\\x";
    out += kHex[code >> 4];
    out += kHex[code & 0xf];
  };
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out += "\n    ";
    } else if (c < 0x20 || c == 0x7f) {
      escape(c);
    } else if (c == 0xc2 && i + 1 < message.size() &&
               static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(message[i + 1]) <= 0x9f) {
      escape(static_cast<unsigned char>(message[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
}

void install(std::vector<Directive> directives, bool colour, int fd) {
  std::lock_guard lock(g_mutex);
  Level max = Level::Off;
  for (const auto& d : directives) max = std::max(max, d.level);
  g_config = Config{std::move(directives), colour, fd};
  g_max_level.store(max, std::memory_order_relaxed);
}

}  // namespace

void init(std::string_view filter, bool colour, int fd) {
  install(parse_filter(filter), colour, fd);
}

void init_from_env() {
  const char* filter = std::getenv(kFilterVariable);
  const char* style = std::getenv(kStyleVariable);
  std::string_view s = style ? style : "auto";
  bool colour = s == "always" || (s != "never" && isatty(2) == 1);
  install(parse_filter(filter ? filter : "info"), colour, 2);
}

bool enabled(Level level, std::string_view target) {
  if (level == Level::Off || level > g_max_level.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(g_mutex);
  return level <= level_for(g_config.directives, target);
}

std::string format_record(long long unix_seconds, Level level, std::string_view target,
                          std::string_view message, bool colour) {
  std::string out;
  out.reserve(message.size() + 80);
  out += colour ? "\x1b[90m[\x1b[0m" : "[";
  out += time_text::rfc3339_seconds_z(unix_seconds);
  out += ' ';
  if (colour) out += level_colour(level);
  out += fmt::format("{:<5}", level_name(level));
  if (colour) out += "\x1b[0m";
  if (!target.empty()) {
    out += ' ';
    out += target;
  }
  out += colour ? "\x1b[90m]\x1b[0m " : "] ";
  append_message(out, message);
  return out;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  long long secs = time_text::unix_seconds(now);
  std::lock_guard lock(g_mutex);
  std::string record = format_record(secs, level, target, message, g_config.colour);
  record += '\n';
  size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::write(g_config.fd, record.data() + done, record.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

}  // namespace agent::log
