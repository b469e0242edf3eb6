// Writes the login entry the agent writes when launch at login is turned on (into
// $XDG_CONFIG_HOME/autostart) and prints its path, for the package check to validate.
#include <exception>
#include <iostream>

#include "shell/autostart.h"

int main() {
  try {
    agent::shell::enable_autostart({"--minimised"});
    std::cout << agent::shell::autostart_entry_path().string() << '\n';
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "write_autostart_entry: " << e.what() << '\n';
    return 1;
  }
}
