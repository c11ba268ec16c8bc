// Tolvin: publishes the guests of a Proxmox VE cluster under stable names and addresses.
// The command line is not read; configuration comes from CONFIG_PATH, PLUGIN_SOCKET, STATE_FILE
// and QUENSEL_KEY. The outcome is the exit status.

#include <malloc.h>

#include "shell/assembly.hpp"

int main() {
  // A state answer builds and frees buffers of a few hundred KiB on whichever worker serves it.
  // With glibc's defaults every worker thread gets an arena of its own and such blocks go back
  // to the kernel when freed, so each answer faulted its memory in again (about a hundred page
  // faults, half of its CPU time) and the arenas together held far more than one answer needs.
  // One arena that keeps up to 4 MiB free serves them from memory already mapped.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  return tolvin::runService();
}
