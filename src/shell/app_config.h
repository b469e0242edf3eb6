// The fixed application configuration the shell is built with.
#pragma once

#include <string>

namespace agent::shell {

inline constexpr const char* kIdentifier = "com.pelmitrax.desktop-agent";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kProductName = "Pelmitrax";

struct AppConfig {
  std::string identifier = kIdentifier;
  std::string version = kVersion;
  std::string product_name = kProductName;
};

// Builds the configuration. Runs on its own thread with a large stack during start-up.
AppConfig build_app_context();

}  // namespace agent::shell
