#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/agent_dirs.h"
#include "core/error.h"
#include "settings/settings_json.h"
#include "settings/unicode_text.h"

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

[[noreturn]] void throw_errno(const char* what) {
  throw Error(std::string(what) + ": " + std::strerror(errno));
}

std::string read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("open");
  std::string bytes;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw_errno("read");
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void write_durably(const std::filesystem::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw_errno("open");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw_errno("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // The bytes must be on disk before the rename makes them settings.json: a crash between
  // the two must leave the old file or the new one, never a truncated one.
  if (::fsync(fd) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    throw_errno("fsync");
  }
  if (::close(fd) != 0) throw_errno("close");
}

void sync_folder(const std::filesystem::path& dir) {
  // Makes the rename itself durable; a failure here changes nothing the caller can act on.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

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
  std::string text = with_context("reading " + shown, [&] {
    std::string bytes = read_whole_file(path);
    if (!is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
    return bytes;
  });
  std::string_view body(text);
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);

  AgentSettings s = with_context("parsing " + shown, [&] { return parse_agent_settings(body); });
  s.language = normalize_language(s.language);
  // 60 was an earlier default upload period; it now reads as the current default.
  if (s.sync_interval_seconds == 60) s.sync_interval_seconds = 15;
  return s;
}

void save_settings_file(const AgentSettings& settings) {
  const std::filesystem::path path = settings_path();
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  const std::string bytes = format_settings_file(settings);

  std::lock_guard lock(write_mutex());
  with_context("writing " + display_path(tmp), [&] { write_durably(tmp, bytes); });
  with_context("renaming to " + display_path(path), [&] {
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw_errno("rename");
  });
  sync_folder(path.parent_path());
}

AgentSettings update_settings(const std::function<void(AgentSettings&)>& change) {
  std::lock_guard lock(update_mutex());
  AgentSettings s = load_settings();
  change(s);
  save_settings_file(s);
  return s;
}

}  // namespace agent::settings
