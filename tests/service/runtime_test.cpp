#include "service/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace kestrune::service {
namespace {

using namespace std::chrono_literals;

// The process's thread count as the kernel reports it.
int threads_in_process() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Polls `condition` for up to 10 s: thread starts and ends are not instant.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Tasks that each hold a worker until released.
class HeldTasks {
 public:
  std::function<void()> task() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++running_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      ++done_;
    };
  }
  int running() {
    const std::lock_guard lock(mutex_);
    return running_;
  }
  int done() {
    const std::lock_guard lock(mutex_);
    return done_;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  int done_ = 0;
  bool released_ = false;
};

TEST(Runtime, HoldsOneWorkerWhenIdleGrowsToItsLimitUnderLoadAndShrinksBack) {
  // A sanitizer starts a thread of its own with the process's first one.
  std::thread([] {}).join();
  const int before = threads_in_process();
  HeldTasks held;
  {
    auto runtime = Runtime::build(3, Runtime::unbounded, 100ms);
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    EXPECT_EQ(threads_in_process(), before + 1);

    for (int i = 0; i < 5; ++i) (*runtime)->spawn(held.task());
    ASSERT_TRUE(eventually([&] { return held.running() == 3; }));
    // Two tasks wait: the pool is at its limit and starts no more.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(held.running(), 3);
    EXPECT_EQ(threads_in_process(), before + 3);

    held.release();
    ASSERT_TRUE(eventually([&] { return held.done() == 5; }));
    // The workers beyond the first end once idle for the linger.
    EXPECT_TRUE(eventually([&] { return threads_in_process() == before + 1; }))
        << threads_in_process() - before << " workers left";

    // And it grows again.
    std::atomic<int> more{0};
    for (int i = 0; i < 50; ++i) (*runtime)->spawn([&] { ++more; });
    EXPECT_TRUE(eventually([&] { return more.load() == 50; }));
  }
  EXPECT_EQ(threads_in_process(), before);
}

TEST(Runtime, RunsTasksOnSeveralWorkersAndFinishesAcceptedOnesOnDestruction) {
  // Atomic because the 100 short tasks count without the mutex; the thread set and the running
  // count are touched under it. All are declared outside the block so that they outlive the
  // runtime.
  std::atomic<int> done{0};
  std::mutex mutex;
  std::condition_variable both_running;
  int running = 0;
  std::set<std::thread::id> threads;
  {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    // Two tasks that each wait for the other can only finish on two workers.
    for (int i = 0; i < 2; ++i) {
      (*runtime)->spawn([&] {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        ++running;
        both_running.notify_all();
        both_running.wait(lock, [&] { return running == 2; });
        ++done;
      });
    }
    for (int i = 0; i < 100; ++i) (*runtime)->spawn([&] { ++done; });
  }
  // 2 waiting tasks plus 100 short ones.
  EXPECT_EQ(done.load(), 102);
  EXPECT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, DefaultsToAtLeastTwoWorkers) {
  auto runtime = Runtime::build();
  ASSERT_TRUE(runtime.has_value());
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  for (int i = 0; i < 2; ++i) {
    (*runtime)->spawn([&] {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      // The time limit frees a lone worker that would otherwise wait forever for the second task.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; });
    });
  }
  std::unique_lock lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 2; }));
}

TEST(Runtime, ABoundedQueueRefusesTasksBeyondItsLimitAndRunsTheAcceptedOnes) {
  std::mutex mutex;
  std::condition_variable cv;
  bool busy = false;
  bool released = false;
  std::atomic<int> done{0};
  {
    auto runtime = Runtime::build(1, 2);
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    EXPECT_EQ((*runtime)->queue_limit(), 2u);
    // The one worker is held, so that what follows waits in the queue.
    ASSERT_TRUE((*runtime)->try_spawn([&] {
      std::unique_lock lock(mutex);
      busy = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      ++done;
    }));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return busy; }));
    }
    EXPECT_TRUE((*runtime)->try_spawn([&] { ++done; }));
    EXPECT_TRUE((*runtime)->try_spawn([&] { ++done; }));
    EXPECT_FALSE((*runtime)->try_spawn([&] { done += 100; }));
    // spawn takes a task whatever the queue holds.
    (*runtime)->spawn([&] { ++done; });
    {
      const std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(done.load(), 4);
}

}  // namespace
}  // namespace kestrune::service
