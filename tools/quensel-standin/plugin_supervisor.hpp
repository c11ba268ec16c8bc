#pragma once

// Runs the plug-in as a child process the way the host does: with PLUGIN_SOCKET and QUENSEL_KEY
// in its environment (everything else inherited), restarted when it exits, stopped with SIGTERM.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvin::standin {

class PluginSupervisor final {
 public:
  PluginSupervisor(std::string binary, std::string socketPath, std::string apiKey);
  ~PluginSupervisor();
  PluginSupervisor(const PluginSupervisor&) = delete;
  PluginSupervisor& operator=(const PluginSupervisor&) = delete;

  // Starts the supervision thread; the first start of the plug-in happens at once.
  void Start();
  // SIGTERM to the plug-in, SIGKILL after `grace`; returns once it is gone and the thread ended.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(12));

 private:
  void run();
  pid_t spawn();

  std::string binary_;
  std::vector<std::string> env_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  pid_t child_ = -1;
};

}  // namespace tolvin::standin
