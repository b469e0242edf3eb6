#include "settings/settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/agent_dirs.h"
#include "core/error.h"
#include "core/log.h"
#include "core/utf8.h"
#include "settings/settings_json.h"

namespace agent::settings {
namespace {

// Serialises load-change-save sequences (outer) and the writes of settings.json.tmp (inner).
std::mutex& update_mutex() {
  static std::mutex m;
  return m;
}
std::mutex& write_mutex() {
  static std::mutex m;
  return m;
}

constexpr std::string_view kTarget = "pelmitrax_desktop_agent_lib::settings";

// The longest cause that an error message carries: the page shows the message in one toast,
// and a reader message can quote a value of any length from the file.
constexpr std::size_t kMaxCauseBytes = 160;

std::string short_cause(std::string cause) {
  if (cause.size() <= kMaxCauseBytes) return cause;
  std::size_t cut = kMaxCauseBytes;
  while (cut > 0 && (static_cast<unsigned char>(cause[cut]) & 0xC0) == 0x80) --cut;
  cause.resize(cut);
  return cause + "…";
}

std::string errno_text(int err) { return std::strerror(err); }

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// The bytes of settings.json, or UnreadableSettings. The file is opened without blocking,
// since a FIFO in its place would otherwise wait for a writer forever, and only a regular file
// of a sane size is read.
std::string read_settings_bytes(const std::filesystem::path& path, const std::string& shown) {
  auto unreadable = [&](const std::string& cause) {
    return UnreadableSettings("reading " + shown + ": " + cause);
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw unreadable(errno_text(errno));
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw unreadable(errno_text(errno));
  if (S_ISDIR(st.st_mode)) throw unreadable("it is a folder, not a file");
  if (!S_ISREG(st.st_mode)) throw unreadable("it is not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxSettingsFileBytes)
    throw unreadable("larger than 1 MiB");

  std::string bytes;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw unreadable(errno_text(errno));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (bytes.size() > kMaxSettingsFileBytes) throw unreadable("larger than 1 MiB");
  }
  if (!utf8::is_valid(bytes)) throw unreadable("not valid UTF-8 text");
  return bytes;
}

void write_durably(const std::filesystem::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error(errno_text(errno));
  // The file decides where the bearer token goes, so no other account may read or change it:
  // 0600 whatever the umask, also for a temporary file left behind with a wider mode.
  if (::fchmod(fd, 0600) != 0) {
    int saved = errno;
    ::close(fd);
    throw Error(errno_text(saved));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      throw Error(errno_text(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes must be on disk before the rename makes them settings.json: a crash between
  // the two must leave the old file or the new one, never a truncated one.
  if (::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    throw Error(errno_text(saved));
  }
  if (::close(fd) != 0) throw Error(errno_text(errno));
}

// A file kept aside for the user is no more readable than the one that replaces it. Only a
// regular file, never what a symbolic link in its place points to.
void keep_private(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, 0600);
  ::close(fd);
}

void sync_folder(const std::filesystem::path& dir) {
  // Makes the rename itself durable; a failure here changes nothing the caller can act on.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The save itself. With `unusable` (the message that the load of the current file gave), that
// file is moved to settings.json.unreadable once the new record is safely in the temporary
// file, so a failed save still leaves everything where it was.
void write_settings(const AgentSettings& settings, const std::string* unusable) {
  check_settings_bounds(settings);
  const std::filesystem::path path = settings_path();
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  const std::string bytes = format_settings_file(settings);

  std::lock_guard lock(write_mutex());
  try {
    write_durably(tmp, bytes);
  } catch (const std::exception& e) {
    // A partial temporary file is of no use to anyone and would sit on a full disk.
    ::unlink(tmp.c_str());
    throw Error("writing " + display_path(tmp) + ": " + short_cause(e.what()));
  }
  if (unusable) {
    const std::filesystem::path aside = unreadable_settings_path();
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      int saved = errno;
      ::unlink(tmp.c_str());
      throw Error("renaming to " + display_path(aside) + ": " + errno_text(saved));
    }
    keep_private(aside);
    log::warn(kTarget, "settings: {} could not be used ({}); kept it as {} and saved a new one",
              display_path(path), *unusable, display_path(aside));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    throw Error("renaming to " + display_path(path) + ": " + errno_text(saved));
  }
  sync_folder(path.parent_path());
}

void check_text(std::string_view label, const std::string& text, std::size_t max_chars) {
  const std::size_t chars = utf8::scalar_count(text);
  if (chars > max_chars)
    throw SettingsTooLong(
        fmt::format("{} is too long: {} characters, at most {}", label, chars, max_chars));
}

void check_text(std::string_view label, const std::optional<std::string>& text,
                std::size_t max_chars) {
  if (text) check_text(label, *text, max_chars);
}

}  // namespace

void check_settings_bounds(const AgentSettings& s) {
  check_text("the API base URL", s.api_base_url, kMaxUrlChars);
  check_text("the workspace ID", s.workspace_id, kMaxIdChars);
  check_text("the default project ID", s.default_project_id, kMaxIdChars);
  check_text("the default task ID", s.default_task_id, kMaxIdChars);
  check_text("the description", s.default_description, kMaxDescriptionChars);
  check_text("the language", s.language, kMaxLanguageChars);
}

AgentSettings default_settings() {
  AgentSettings s;
  s.api_base_url = kDefaultApiBaseUrl;
  return s;
}

AgentSettings load_settings() {
  const std::filesystem::path path = settings_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return default_settings();

  const std::string shown = display_path(path);
  const std::string text = read_settings_bytes(path, shown);
  std::string_view body(text);
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);

  AgentSettings s;
  try {
    s = parse_agent_settings(body);
  } catch (const std::exception& e) {
    // The reader's own message says where an empty file failed; this says what it is.
    std::string cause = utf8::is_blank(body) ? "the file is empty" : short_cause(e.what());
    throw UnreadableSettings("parsing " + shown + ": " + cause);
  }
  s.language = normalize_language(s.language);
  // 60 was an earlier default upload period; it now reads as the current default.
  if (s.sync_interval_seconds == 60) s.sync_interval_seconds = 15;
  return s;
}

void save_settings_file(const AgentSettings& settings) { write_settings(settings, nullptr); }

std::filesystem::path unreadable_settings_path() {
  std::filesystem::path aside = settings_path();
  aside += ".unreadable";
  return aside;
}

AgentSettings update_settings(const std::function<void(AgentSettings&)>& change,
                              const UpdateOptions& options) {
  std::lock_guard lock(update_mutex());
  AgentSettings s;
  std::optional<std::string> unusable;
  try {
    s = load_settings();
  } catch (const UnreadableSettings& e) {
    if (!options.replace_unreadable) throw;
    unusable = e.what();
    s = default_settings();
  }
  change(s);
  write_settings(s, unusable ? &*unusable : nullptr);
  if (options.after_save) options.after_save(s);
  return s;
}

}  // namespace agent::settings
