#include "server/worker_pool.hpp"

#include <thread>

namespace tolvin {

WorkerPool::WorkerPool(std::size_t maxWorkers, std::chrono::steady_clock::duration idleRetire)
    : state_(std::make_shared<State>()),
      maxWorkers_(maxWorkers == 0 ? 1 : maxWorkers),
      idleRetire_(idleRetire) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  state_->gone.wait(lock, [&] { return state_->live == 0; });
}

void WorkerPool::submit(Task task) {
  std::unique_lock lock(state_->mu);
  state_->queue.push_back(std::move(task));
  // Every queued task has an idle worker to wake unless all are taken.
  if (state_->idle >= state_->queue.size()) {
    state_->work.notify_one();
    return;
  }
  if (state_->live < maxWorkers_) {
    ++state_->live;
    lock.unlock();
    // Workers are detached and share the state, so a retiring worker never needs joining; the
    // destructor waits for `live` to reach zero instead.
    std::thread(workerLoop, state_, idleRetire_).detach();
  }
}

std::size_t WorkerPool::pending() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size() + state_->busy;
}

void WorkerPool::workerLoop(std::shared_ptr<State> state, std::chrono::steady_clock::duration idleRetire) {
  std::unique_lock lock(state->mu);
  for (;;) {
    if (!state->queue.empty()) {
      Task task = std::move(state->queue.front());
      state->queue.pop_front();
      ++state->busy;
      lock.unlock();
      task();
      task = Task();
      lock.lock();
      --state->busy;
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    bool woken =
        state->work.wait_for(lock, idleRetire, [&] { return !state->queue.empty() || state->stopping; });
    --state->idle;
    if (!woken) break;
  }
  --state->live;
  if (state->live == 0) state->gone.notify_all();
}

}  // namespace tolvin
