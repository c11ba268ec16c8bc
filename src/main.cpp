// Tolvin: publishes the guests of a Proxmox VE cluster under stable names and addresses.
// The command line is read in one place, src/app/command_line.cpp; without arguments the program
// is the service, configured by CONFIG_PATH, PLUGIN_SOCKET, STATE_FILE and QUENSEL_KEY. The
// outcome is the exit status.

#include <malloc.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "app/command_line.hpp"

int main(int argc, char** argv) {
  // A state answer builds and frees buffers of a few hundred KiB (a few MiB for ten thousand
  // routes) on whichever worker serves it. With glibc's defaults every worker thread gets an arena
  // of its own and such blocks go back to the kernel when freed, so each answer faulted its memory
  // in again: about a hundred page faults and half of the CPU time for a thousand routes, nine
  // tenths of it for ten thousand. One arena that neither maps such blocks apart nor trims less
  // than 32 MiB serves them from memory already mapped.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return tolvin::runCommandLine(args, std::cout, std::cerr);
}
