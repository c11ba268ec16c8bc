#pragma once

// Threads for handlers that may block, so that no blocking call runs on an I/O thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace tolvin {

// A pool that starts a thread whenever a task arrives and no worker is idle (up to `maxWorkers`;
// beyond that tasks wait in order), and lets a worker retire after `idleRetire` without work.
// `submit` may be called from any thread.
class WorkerPool final {
 public:
  // A move-only task.
  class Task {
   public:
    Task() = default;
    template <class F>
    Task(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()() { impl_->call(); }
    explicit operator bool() const { return impl_ != nullptr; }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void call() = 0;
    };
    template <class F>
    struct Impl final : Base {
      explicit Impl(F f) : f(std::move(f)) {}
      void call() override { f(); }
      F f;
    };
    std::unique_ptr<Base> impl_;
  };

  WorkerPool(std::size_t maxWorkers, std::chrono::steady_clock::duration idleRetire);
  // Waits until every submitted task has run; idle workers end at once.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a worker. A task must not throw.
  void submit(Task task);

  // Tasks submitted and not yet finished.
  std::size_t pending() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable work;
    std::condition_variable gone;
    std::deque<Task> queue;
    std::size_t live = 0;
    std::size_t idle = 0;
    std::size_t busy = 0;
    bool stopping = false;
  };
  static void workerLoop(std::shared_ptr<State> state, std::chrono::steady_clock::duration idleRetire);

  std::shared_ptr<State> state_;
  std::size_t maxWorkers_;
  std::chrono::steady_clock::duration idleRetire_;
};

}  // namespace tolvin
