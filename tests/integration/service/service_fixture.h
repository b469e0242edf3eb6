// A paired agent for the service commands: throwaway folders, a private Secret Service for
// the whole test program (libsecret keeps its first bus), and a fake service on loopback.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_service/fake_service.h"
#include "support/temp_dir.h"

namespace agent::service::test {

class ServiceCommandTest : public ::testing::Test {
 protected:
  ServiceCommandTest();

  // settings.json with the base URL and workspace, and the token in the store.
  void pair(const std::string& base_url, const std::string& workspace_id = "ws-1",
            const std::string& token = "tok-1", bool billable = false);
  void pair() { pair(service.base_url()); }

  agent::test::ScopedHome home;
  fake::FakeService service;
};

// The message of the agent::Error the call throws ("" when it throws something else, and a
// test failure when it does not throw).
std::string error_of(const std::function<void()>& call);

}  // namespace agent::service::test
