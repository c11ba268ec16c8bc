// Tolvin: publishes the guests of a Proxmox VE cluster under stable names and addresses.
// The command line is not read; configuration comes from CONFIG_PATH, PLUGIN_SOCKET, STATE_FILE
// and QUENSEL_KEY. The outcome is the exit status.

#include "shell/assembly.hpp"

int main() { return tolvin::runService(); }
