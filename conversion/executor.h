// The run's helper threads: one queue of tasks, taken in order by a few
// threads that the run owns. Every piece of work the core does beside the
// run's own thread (opening pictures ahead, compressing bands of rows,
// inflating a picture's data ahead, drawing during a pause) is a task here.
//
// The run makes one executor, sized by the CPUs the process may use, and
// destroys it before its save: the destructor lets the helpers finish every
// task still queued and joins them, so no thread outlives the run. A thread
// starts when a task finds every helper busy, up to the number asked for.
// Where none can be had (or the executor has none), a task runs on the
// thread that waits for it, at that moment: this is the one place that
// handles "no thread to be had".
//
// A task's exception is kept and rethrown by task::get on the waiting
// thread. A helper that waits for a task no helper has started runs it
// itself, so a task may wait for tasks it submitted without a deadlock;
// another thread waits for the helpers, which take tasks in the order given.
// A task that waits for something other than a task (a producer waiting for
// room) is withdrawn by its consumer when it has not started in time.
//
// submit and every task call are safe from several threads at once; a task
// handle belongs to one thread at a time and must not outlive its executor.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace conversion {

class executor {
  struct job;

 public:
  // Up to `helpers` threads; 0 runs every task where it is waited for.
  explicit executor(unsigned helpers);
  ~executor();
  executor(const executor&) = delete;
  executor& operator=(const executor&) = delete;

  // One submitted piece of work, as its submitter sees it.
  class task {
   public:
    task() = default;
    bool valid() const { return job_ != nullptr; }
    // Whether it has finished (or was withdrawn); never blocks.
    bool done() const;
    // Waits for it to end; runs it here when no helper took it and this is a
    // helper, or the executor has no thread.
    void wait();
    // wait(), then rethrows what the task threw.
    void get();
    // Takes the task back when no helper has started it: it never runs then.
    // Whether it was taken back.
    bool withdraw();

   private:
    friend class executor;
    task(executor* owner, std::shared_ptr<job> work) : owner_(owner), job_(std::move(work)) {}
    executor* owner_ = nullptr;
    std::shared_ptr<job> job_;
  };

  task submit(std::function<void()> work);
  // The helper threads it may run, whether or not they have started.
  unsigned helpers() const { return wanted_; }

 private:
  enum class stage { queued, running, finished };
  struct job {
    std::function<void()> work;
    std::exception_ptr failure;
    stage now = stage::queued;
  };
  void start_helper();  // with mutex_ held
  void run(job& j);      // on whichever thread took it
  void help();

  const unsigned wanted_;
  bool give_up_starting_ = false;
  bool stopping_ = false;
  std::size_t idle_ = 0;  // helpers waiting for work
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<std::shared_ptr<job>> queue_;
  std::vector<std::jthread> threads_;  // last: they end before what they use
};

}  // namespace conversion
