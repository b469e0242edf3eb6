#include "support/private_bus.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace agent::test {

namespace {

// In the forked child before exec: a process group of its own, so the teardown (or the test
// main's supervisor) ends it with whatever it starts; SIGPIPE as the daemon expects it.
void start_helper_process() {
  setpgid(0, 0);
  signal(SIGPIPE, SIG_DFL);
}

}  // namespace

PrivateBus::PrivateBus(bool with_secret_service) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  daemon_pid_ = fork();
  if (daemon_pid_ == 0) {
    start_helper_process();
    dup2(fds[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
    _exit(127);
  }
  if (daemon_pid_ > 0) setpgid(daemon_pid_, daemon_pid_);
  close(fds[1]);
  char buf[512];
  std::string out;
  while (out.find('\n') == std::string::npos) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fds[0]);
  if (out.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon did not start");
  address_ = out.substr(0, out.find('\n'));

  if (with_secret_service) {
    int in[2];
    if (pipe(in) != 0) throw std::runtime_error("pipe failed");
    keyring_pid_ = fork();
    if (keyring_pid_ == 0) {
      start_helper_process();
      dup2(in[0], 0);
      close(in[1]);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
      setenv("HOME", dir_.path().c_str(), 1);
      setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
      // A runtime folder of its own: keyrings of concurrent tests must not find each other.
      std::filesystem::path runtime = dir_.path() / "runtime";
      std::filesystem::create_directories(runtime);
      std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
      setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
             "--components=secrets", nullptr);
      _exit(127);
    }
    if (keyring_pid_ > 0) setpgid(keyring_pid_, keyring_pid_);
    close(in[0]);
    const std::string pw = std::string(kTestKeyringPassword) + "\n";
    (void)!write(in[1], pw.data(), pw.size());
    close(in[1]);
    // Wait until the daemon owns org.freedesktop.secrets on this bus.
    bool ready = wait_until([&] {
      auto r = run_process({"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply",
                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                           {}, std::chrono::seconds(5));
      return r.out.find("boolean true") != std::string::npos;
    });
    if (!ready) throw std::runtime_error("gnome-keyring-daemon did not start");
  }
}

PrivateBus::~PrivateBus() {
  for (pid_t pid : {keyring_pid_, daemon_pid_}) {
    if (pid > 0) {
      kill(-pid, SIGTERM);
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
}

EnvChanges PrivateBus::env() const { return {{"DBUS_SESSION_BUS_ADDRESS", address_}}; }

ProcessResult store_agent_token(const EnvChanges& env, const std::string& token) {
  // The token reaches secret-tool's standard input through the environment, never a command line.
  EnvChanges with_token = env;
  with_token.insert_or_assign("AGENT_TEST_TOKEN", token);
  return run_process({"/bin/sh", "-c",
                      "printf %s \"$AGENT_TEST_TOKEN\" | secret-tool store --label=Pelmitrax "
                      "service pelmitrax-desktop-agent username api-bearer-token"},
                     with_token);
}

}  // namespace agent::test
