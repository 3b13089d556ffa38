// The run's executor: every task runs once and its failure reaches the one
// who waits for it, with helper threads or without any; a task withdrawn in
// time never runs; tasks that wait for tasks they submitted end; and the
// executor's end waits for what is still queued.
#include "conversion/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace conversion {
namespace {

TEST(Executor, RunsEveryTaskOnceAndGivesEachItsOwnFailure) {
  for (const unsigned helpers : {0u, 1u, 3u, 16u}) {
    SCOPED_TRACE(std::to_string(helpers) + " helpers");
    executor pool(helpers);
    std::vector<std::atomic<int>> runs(200);
    std::vector<executor::task> tasks;
    for (std::size_t i = 0; i < runs.size(); ++i)
      tasks.push_back(pool.submit([&runs, i] {
        ++runs[i];
        if (i % 7 == 3) throw std::runtime_error("task " + std::to_string(i) + " failed");
      }));
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      SCOPED_TRACE("task " + std::to_string(i));
      if (i % 7 == 3) {
        try {
          tasks[i].get();
          ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& failure) {
          EXPECT_EQ(std::string(failure.what()), "task " + std::to_string(i) + " failed");
        }
      } else {
        EXPECT_NO_THROW(tasks[i].get());
      }
      EXPECT_TRUE(tasks[i].done());
      EXPECT_EQ(runs[i].load(), 1);
    }
  }
}

// Without a helper a task runs where it is waited for, on that thread; with
// helpers, the run's thread leaves it to them.
TEST(Executor, WithoutHelpersATaskRunsOnTheThreadThatWaitsForIt) {
  struct thread_case {
    unsigned helpers;
    bool on_the_waiter;
  };
  for (const thread_case c : {thread_case{0, true}, thread_case{2, false}}) {
    SCOPED_TRACE(std::to_string(c.helpers) + " helpers");
    executor pool(c.helpers);
    std::thread::id ran_on;
    executor::task task = pool.submit([&ran_on] { ran_on = std::this_thread::get_id(); });
    task.wait();
    EXPECT_EQ(ran_on == std::this_thread::get_id(), c.on_the_waiter);
  }
}

// A task that fills every helper and waits for tasks it submitted itself
// must still end: the helper runs those no other helper took.
TEST(Executor, TasksThatWaitForTheirOwnTasksEnd) {
  for (const unsigned helpers : {1u, 2u, 4u}) {
    SCOPED_TRACE(std::to_string(helpers) + " helpers");
    executor pool(helpers);
    std::atomic<int> leaves{0};
    std::vector<executor::task> outer;
    for (unsigned i = 0; i < helpers * 2; ++i)
      outer.push_back(pool.submit([&pool, &leaves] {
        std::vector<executor::task> inner;
        for (int j = 0; j < 10; ++j) inner.push_back(pool.submit([&leaves] { ++leaves; }));
        for (executor::task& t : inner) t.get();
      }));
    for (executor::task& t : outer) t.get();
    EXPECT_EQ(leaves.load(), static_cast<int>(helpers * 2 * 10));
  }
}

TEST(Executor, AWithdrawnTaskNeverRunsAndAStartedOneCannotBeWithdrawn) {
  executor pool(1);
  std::atomic<bool> started{false}, release{false};
  std::atomic<int> later_runs{0};
  executor::task blocking = pool.submit([&] {
    started = true;
    while (!release) std::this_thread::yield();
  });
  while (!started) std::this_thread::yield();
  executor::task later = pool.submit([&] { ++later_runs; });
  EXPECT_FALSE(blocking.withdraw());
  EXPECT_TRUE(later.withdraw());
  EXPECT_TRUE(later.done());
  release = true;
  blocking.get();
  later.wait();  // returns at once: it was withdrawn
  EXPECT_EQ(later_runs.load(), 0);
}

// The executor's end runs what nobody waited for and joins its helpers, so
// nothing a task uses is gone while it runs.
TEST(Executor, ItsEndRunsWhatIsStillQueued) {
  for (const unsigned helpers : {0u, 1u, 4u}) {
    SCOPED_TRACE(std::to_string(helpers) + " helpers");
    std::atomic<int> runs{0};
    {
      executor pool(helpers);
      for (int i = 0; i < 50; ++i)
        pool.submit([&runs] {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          ++runs;
        });
    }
    EXPECT_EQ(runs.load(), 50);
  }
}

}  // namespace
}  // namespace conversion
