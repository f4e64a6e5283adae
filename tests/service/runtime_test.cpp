#include "service/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace kestrune::service {
namespace {

TEST(Runtime, RunsTasksOnSeveralWorkersAndFinishesAcceptedOnesOnDestruction) {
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
