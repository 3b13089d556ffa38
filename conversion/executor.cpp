#include "conversion/executor.h"

#include <system_error>

namespace conversion {
namespace {

// The executor whose helper this thread is, if any.
thread_local const executor* helping = nullptr;

}  // namespace

executor::executor(unsigned helpers) : wanted_(helpers) {}

executor::~executor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  threads_.clear();  // joins: the helpers take what is queued before they end
  // Without helpers, what nobody waited for runs now.
  for (;;) {
    std::shared_ptr<job> left;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      left = std::move(queue_.front());
      queue_.pop_front();
      if (left->now != stage::queued) continue;
      left->now = stage::running;
    }
    run(*left);
  }
}

void executor::start_helper() {
  // One more helper only while every one is busy, so that a run uses as many
  // threads as it has work for at once, and each keeps its heap warm.
  if (give_up_starting_ || threads_.size() >= wanted_ || queue_.size() <= idle_) return;
  if (threads_.empty()) threads_.reserve(wanted_);
  try {
    threads_.emplace_back([this] { help(); });
  } catch (const std::system_error&) {
    // As many as could be had; with none, tasks run where they are waited for.
    give_up_starting_ = true;
  }
}

executor::task executor::submit(std::function<void()> work) {
  auto queued = std::make_shared<job>();
  queued->work = std::move(work);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(queued);
    start_helper();
  }
  work_ready_.notify_one();
  return task(this, std::move(queued));
}

void executor::run(job& j) {
  try {
    j.work();
  } catch (...) {
    j.failure = std::current_exception();
  }
  j.work = nullptr;  // what it captured goes now, not with the last handle
  {
    std::lock_guard lock(mutex_);
    j.now = stage::finished;
  }
  job_done_.notify_all();
}

void executor::help() {
  helping = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    std::shared_ptr<job> next = std::move(queue_.front());
    queue_.pop_front();
    if (next->now != stage::queued) continue;  // taken back, or run by its waiter
    next->now = stage::running;
    lock.unlock();
    run(*next);
    lock.lock();
  }
}

bool executor::task::done() const {
  std::lock_guard lock(owner_->mutex_);
  return job_->now == stage::finished;
}

void executor::task::wait() {
  std::unique_lock lock(owner_->mutex_);
  // A helper never waits for a task in the queue, which could be waiting for
  // it: it runs the task itself, as does a waiter with no helper to take it.
  // Another thread leaves it to the helpers, which keep to the order given.
  if (job_->now == stage::queued && (helping == owner_ || owner_->threads_.empty())) {
    job_->now = stage::running;
    lock.unlock();
    owner_->run(*job_);
    return;
  }
  owner_->job_done_.wait(lock, [this] { return job_->now == stage::finished; });
}

void executor::task::get() {
  wait();
  if (job_->failure) std::rethrow_exception(job_->failure);
}

bool executor::task::withdraw() {
  std::function<void()> dropped;
  {
    std::lock_guard lock(owner_->mutex_);
    if (job_->now != stage::queued) return false;
    job_->now = stage::finished;
    dropped = std::move(job_->work);
  }
  return true;
}

}  // namespace conversion
