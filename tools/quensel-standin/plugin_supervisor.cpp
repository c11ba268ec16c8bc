/*
 * Keeps one child process running from a supervision thread, which starts it, waits for its exit
 * and starts it again after a growing pause. Stop comes from another thread and meets that loop
 * through the mutex, which guards the stopping flag and the child's pid, and the condition
 * variable that announces changes to them. The environment is built once, in the constructor,
 * because each start passes pointers into it.
 */
#include "quensel-standin/plugin_supervisor.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/logger.hpp"

extern char** environ;

namespace tolvin::standin {

PluginSupervisor::PluginSupervisor(std::string binary, std::string socketPath, std::string apiKey)
    : binary_(std::move(binary)) {
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("PLUGIN_SOCKET=") || kv.starts_with("QUENSEL_KEY=")) continue;
    env_.emplace_back(kv);
  }
  env_.push_back("PLUGIN_SOCKET=" + socketPath);
  env_.push_back("QUENSEL_KEY=" + apiKey);
}

PluginSupervisor::~PluginSupervisor() {
  Stop();
}

void PluginSupervisor::Start() {
  thread_ = std::thread([this] { run(); });
}

pid_t PluginSupervisor::spawn() {
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> argv{binary_.data(), nullptr};
  std::vector<char*> envp;
  for (auto& e : env_) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died between fork and prctl, and then the death signal would never come.
    if (::getppid() != parent) ::_exit(127);
    ::close_range(3, ~0U, 0);
    // A signal mask survives exec, and a blocked SIGTERM would make Stop wait out its grace
    // period.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void PluginSupervisor::run() {
  using namespace std::chrono;
  milliseconds backoff(500);
  std::unique_lock lock(mu_);
  while (!stopping_) {
    pid_t pid = spawn();
    if (pid < 0) {
      logger().error("plugin start failed", {{"err", std::strerror(errno)}});
    } else {
      child_ = pid;
      logger().info("plugin started", {{"pid", static_cast<long>(pid)}, {"path", binary_}});
      auto started = steady_clock::now();
      // Released during the wait so that Stop can take the lock and signal the child.
      lock.unlock();
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      lock.lock();
      child_ = -1;
      cv_.notify_all();
      std::string how = WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                          : "signal " + std::to_string(WTERMSIG(status));
      logger().info("plugin exited", {{"pid", static_cast<long>(pid)}, {"how", how}});
      if (steady_clock::now() - started > seconds(10)) backoff = milliseconds(500);
    }
    if (stopping_) break;
    cv_.wait_for(lock, backoff, [this] { return stopping_; });
    // Quick exits and failed forks pause for 500, 1000, 2000, 4000, 8000 and then 10000 ms; a run
    // longer than 10 s starts the series again.
    backoff = std::min<milliseconds>(backoff * 2, seconds(10));
  }
}

void PluginSupervisor::Stop(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(mu_);
    // Set before the signal is sent, so the loop sees it when the child exits and starts no other.
    stopping_ = true;
    cv_.notify_all();
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      if (!cv_.wait_for(lock, grace, [this] { return child_ <= 0; })) {
        logger().warn("plugin ignored SIGTERM, killing", {{"pid", static_cast<long>(child_)}});
        ::kill(child_, SIGKILL);
      }
    }
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolvin::standin
