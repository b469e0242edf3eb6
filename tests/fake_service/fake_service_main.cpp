// The fake service as a program, for trying the agent by hand or from scripts:
//   pelmitrax-fake-service [--tls] [--port N]
// Prints "listening on {base url}" and then one JSON line per request; runs until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

#include "fake_service/fake_service.h"

int main(int argc, char** argv) {
  agent::fake::FakeService::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") == 0) {
      options.tls = true;
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--tls] [--port N]\n", argv[0]);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  agent::fake::FakeService service(options);
  std::mutex out;
  service.on_request([&out](const agent::fake::RecordedRequest& r) {
    nlohmann::json line = {{"method", r.method},
                           {"path", r.path},
                           {"query", r.query},
                           {"headers", r.headers},
                           {"body", r.body}};
    std::lock_guard lock(out);
    std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  });
  std::cout << "listening on " << service.base_url() << std::endl;
  int sig = 0;
  sigwait(&signals, &sig);
  return 0;
}
