#pragma once

// Threads whose end nobody waits for at once (work abandoned because its result no longer
// matters), yet each of which is joined before whatever it uses goes away.

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "common/error.hpp"

namespace tolvin {

// Starts a thread running `task`, as the std::thread constructor does, and like it throws when no
// thread can be started (std::system_error: a pid or task limit, say). A seam: tests put one in that
// fails or holds up the start of a thread.
using ThreadStart = std::function<std::thread(std::function<void()>)>;

// Threads started on demand, every one joined by the group: a finished thread by a later start,
// the others when the group is destroyed. Safe for concurrent use.
class ThreadGroup final {
 public:
  // Without `start`, threads are plain std::threads.
  explicit ThreadGroup(ThreadStart start = {});
  // Waits until every thread of the group has ended.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `task`, which must not throw, on a thread of its own. Error: "start a thread: %s" with the
  // reason when no thread could be started; `task` then never runs.
  Error start(std::function<void()> task);

 private:
  ThreadStart start_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::list<std::thread> running_;   // started, task not yet returned
  std::list<std::thread> finished_;  // task returned, not yet joined
};

}  // namespace tolvin
