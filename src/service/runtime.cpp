#include "service/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <list>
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
  std::size_t max_workers = 1;
  std::size_t queue_limit = Runtime::unbounded;
  std::chrono::milliseconds idle_linger = Runtime::default_idle_linger;
  // Workers waiting for a task.
  std::size_t idle = 0;
  std::list<std::thread> workers;
  // Workers that ended on their own, joined by the next caller that takes
  // the lock: a thread cannot join itself.
  std::vector<std::thread> ended;

  // Under the lock. The cause when the system refuses the thread.
  std::expected<void, std::string> start_worker() {
    const auto slot = workers.emplace(workers.end());
    try {
      // The worker takes the lock before it looks at its slot, so the
      // assignment below is complete by then.
      *slot = std::thread([this, slot] { work(slot); });
      return {};
    } catch (const std::system_error& error) {
      workers.erase(slot);
      return std::unexpected(std::string(error.what()));
    }
  }

  // Under the lock, after a task was queued: a worker more while tasks
  // outnumber the idle workers. When the system refuses it, the task waits
  // for a worker that is there.
  void grow_for_waiting_tasks() {
    if (tasks.size() > idle && workers.size() < max_workers) (void)start_worker();
  }

  void work(std::list<std::thread>::iterator slot) {
    std::unique_lock lock(mutex);
    for (;;) {
      ++idle;
      const bool woken = wake.wait_for(lock, idle_linger, [&] { return stopping || !tasks.empty(); });
      --idle;
      if (!woken && workers.size() > 1) {
        ended.push_back(std::move(*slot));
        workers.erase(slot);
        return;
      }
      // Tasks accepted before the stop still run, so that every reply
      // they owe is sent.
      if (tasks.empty()) {
        if (stopping) return;
        continue;
      }
      auto task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      task();
      // The task's captures go before the lock is taken again.
      task = nullptr;
      lock.lock();
    }
  }

  std::vector<std::thread> take_ended() {
    std::vector<std::thread> taken;
    taken.swap(ended);
    return taken;
  }

  static void join_all(std::vector<std::thread>& threads) {
    for (auto& thread : threads) thread.join();
  }

  void stop_and_join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      // Once stopping, no worker ends on its own or touches the list.
      threads.assign(std::make_move_iterator(workers.begin()), std::make_move_iterator(workers.end()));
      workers.clear();
      for (auto& thread : take_ended()) threads.push_back(std::move(thread));
    }
    wake.notify_all();
    join_all(threads);
  }

  bool queue(std::function<void()>& task, bool bounded) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mutex);
      if (stopping || (bounded && tasks.size() >= queue_limit)) return false;
      tasks.push_back(std::move(task));
      grow_for_waiting_tasks();
      finished = take_ended();
    }
    wake.notify_one();
    join_all(finished);
    return true;
  }
};

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(std::size_t max_workers, std::size_t queue_limit,
                                                                    std::chrono::milliseconds idle_linger) {
  if (max_workers == 0) max_workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  auto state = std::make_unique<State>();
  state->max_workers = max_workers;
  state->queue_limit = queue_limit;
  state->idle_linger = idle_linger;
  {
    std::lock_guard lock(state->mutex);
    if (auto started = state->start_worker(); !started) return std::unexpected(started.error());
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(state)));
}

Runtime::Runtime(std::unique_ptr<State> state) : state_(std::move(state)) {}

void Runtime::spawn(std::function<void()> task) { state_->queue(task, false); }

bool Runtime::try_spawn(std::function<void()> task) { return state_->queue(task, true); }

std::size_t Runtime::queue_limit() const { return state_->queue_limit; }

Runtime::~Runtime() { state_->stop_and_join(); }

}  // namespace kestrune::service
