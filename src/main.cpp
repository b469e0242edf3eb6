#include "app/run.h"

// The executable's entry: everything happens in run(), which gets the command line.
int main(int argc, char** argv) {
  agent::app::agent_main(argc, argv);
  return 0;
}
