#include "common/thread_group.hpp"

#include <exception>
#include <utility>

namespace tolvin {

ThreadGroup::ThreadGroup(ThreadStart start) : start_(std::move(start)) {
  if (!start_) start_ = [](std::function<void()> task) { return std::thread(std::move(task)); };
}

ThreadGroup::~ThreadGroup() {
  std::unique_lock lock(mu_);
  ended_.wait(lock, [&] { return running_.empty(); });
  // Every task has returned; joining waits only for the threads' own exit.
  for (auto& t : finished_) t.join();
}

Error ThreadGroup::start(std::function<void()> task) {
  std::list<std::thread> reaped;
  Error err;
  {
    std::lock_guard lock(mu_);
    reaped.swap(finished_);
    const auto at = running_.emplace(running_.end());
    try {
      // The lock is held until the thread is in its place, so the task's end finds it there.
      *at = start_([this, at, task = std::move(task)] {
        task();
        std::lock_guard lock(mu_);
        finished_.splice(finished_.end(), running_, at);
        ended_.notify_all();
      });
      if (!at->joinable()) err = Error::New("start a thread: no thread was started");
    } catch (const std::exception& e) {
      err = errorf("start a thread: %s", e.what());
    }
    if (err) running_.erase(at);
  }
  for (auto& t : reaped) t.join();
  return err;
}

}  // namespace tolvin
