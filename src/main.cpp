#include "app/run.h"
#include "shell/shell.h"

// The executable's entry: everything happens in run(). The shell reads the launch arguments.
int main(int argc, char** argv) {
  agent::shell::set_process_args(argc, argv);
  agent::app::agent_main();
  return 0;
}
