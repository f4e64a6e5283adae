#include "service/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::service {

struct Runtime::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::size_t queue_limit = Runtime::unbounded;
  std::vector<std::thread> workers;

  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !tasks.empty(); });
        // Tasks accepted before the stop still run, so that every reply
        // they owe is sent.
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  void stop_and_join() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    for (auto& worker : workers) worker.join();
    workers.clear();
  }
};

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(std::size_t workers, std::size_t queue_limit) {
  if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  auto state = std::make_unique<State>();
  state->queue_limit = queue_limit;
  try {
    state->workers.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) state->workers.emplace_back([raw = state.get()] { raw->work(); });
  } catch (const std::system_error& error) {
    state->stop_and_join();
    return std::unexpected(std::string(error.what()));
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(state)));
}

Runtime::Runtime(std::unique_ptr<State> state) : state_(std::move(state)) {}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
}

bool Runtime::try_spawn(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping || state_->tasks.size() >= state_->queue_limit) return false;
    state_->tasks.push_back(std::move(task));
  }
  state_->wake.notify_one();
  return true;
}

std::size_t Runtime::queue_limit() const { return state_->queue_limit; }

Runtime::~Runtime() { state_->stop_and_join(); }

}  // namespace kestrune::service
