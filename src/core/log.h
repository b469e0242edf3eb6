// The diagnostic log: one record per line on standard error,
// "[2026-03-01T08:05:09Z INFO  target] message". Installed once by start-up, before other
// threads exist; safe to call from any thread afterwards.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace agent::log {

enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kTrackerTarget = "pelmitrax_desktop_agent_lib::tracker";
inline constexpr std::string_view kSyncTarget = "pelmitrax_desktop_agent_lib::sync";
inline constexpr std::string_view kScreenshotTarget = "pelmitrax_desktop_agent_lib::screenshot";
inline constexpr std::string_view kActivityTarget = "pelmitrax_desktop_agent_lib::activity_capture";

// The environment variables that set the filter and the colour style.
inline constexpr const char* kFilterVariable = "PELMITRAX_LOG";
inline constexpr const char* kStyleVariable = "PELMITRAX_LOG_STYLE";

// Reads the filter ("info" when unset; "level" or "target=level,...") and the style
// ("auto", "always", "never") from the environment.
void init_from_env();

// For tests: set the filter text and colour directly; output goes to the given descriptor.
void init(std::string_view filter, bool colour, int fd = 2);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The record text without the line feed, as written (without colour). For tests and the writer.
// Further lines of the message are indented by 4 blanks; every other control character (C0,
// DEL, C1 written as UTF-8) is shown as "\x" and two hexadecimal digits of its code point.
std::string format_record(long long unix_seconds, Level level, std::string_view target,
                          std::string_view message, bool colour = false);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace agent::log
