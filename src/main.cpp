#include <sys/prctl.h>

#include "app/run.h"

// The executable's entry: everything happens in run(), which gets the command line.
int main(int argc, char** argv) {
  // Before anything reads the bearer token: a core file of this process, or another program of
  // the same account attaching to it or reading its memory, would hand the token over. The
  // programs it starts (WebKit's processes) are dumpable again once they exec.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  agent::app::agent_main(argc, argv);
  return 0;
}
