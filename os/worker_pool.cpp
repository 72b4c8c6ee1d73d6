#include "os/worker_pool.h"

#include "os/process.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <new>
#include <system_error>

namespace vostrel {

int available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count < 1 ? 1 : count > max_threads ? max_threads : count;
}

namespace {

// Tasks check their allocations; one that still runs out of memory cannot
// tell its caller, who waits for it, and must not end the process unclean.
void run_task(const worker_pool::task& t) {
  try {
    t.run(t.data);
  } catch (const std::bad_alloc&) {
    end_out_of_memory();
  }
}

}  // namespace

worker_pool::worker_pool(int threads) {
  if (threads <= 1) return;
  threads_ = threads;
  try {
    workers_.reserve(std::size_t(threads - 1));
  } catch (const std::exception&) {
    threads_ = 1;
  }
}

// Called with the queue's lock held, after a task was queued.
void worker_pool::start_worker_if_waiting() {
  // Once stopping, the workers are being joined: a task still under way starts none.
  if (stopping_ || queue_.size() <= std::size_t(idle_) || int(workers_.size()) + 1 >= threads())
    return;
  // Threads inherit the signal mask: started with the run's ending signals
  // blocked, workers never run the handler while the caller creates a file.
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &cleanup_signals(), &previous);
  try {
    workers_.emplace_back([this] { work(); });
  } catch (const std::exception&) {
    // No more threads or no memory for them: the started ones do the work.
    threads_ = int(workers_.size()) + 1;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

worker_pool::~worker_pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  queued_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void worker_pool::post(task t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(t);
    start_worker_if_waiting();
  }
  queued_.notify_one();
  ended_.notify_all();
}

void worker_pool::post_first(task t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_front(t);
    start_worker_if_waiting();
  }
  queued_.notify_one();
  ended_.notify_all();
}

void worker_pool::run_front(std::unique_lock<std::mutex>& lock) {
  const task t = queue_.front();
  queue_.pop_front();
  lock.unlock();
  run_task(t);
  lock.lock();
  ended_.notify_all();
}

bool worker_pool::run_first_of(void (*kind)(void*), std::unique_lock<std::mutex>& lock) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->run != kind) continue;
    const task t = *it;
    queue_.erase(it);
    lock.unlock();
    run_task(t);
    lock.lock();
    ended_.notify_all();
    return true;
  }
  return false;
}

void worker_pool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_) return;
    // Past the limit, started workers wait as idle ones do.
    if (queue_.empty() || busy_ + 1 >= threads()) {
      ++idle_;
      queued_.wait(lock);
      --idle_;
      continue;
    }
    ++busy_;
    run_front(lock);
    --busy_;
  }
}

void worker_pool::set_limit(int threads) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    limit_ = threads < 1 ? 1 : threads;
  }
  // Workers held back by the limit before may take tasks now.
  queued_.notify_all();
}

pool_limit::pool_limit(worker_pool& pool, int threads)
    : pool_(pool), previous_(pool.limit_.load()) {
  pool_.set_limit(std::min(threads, previous_));
}

pool_limit::~pool_limit() { pool_.set_limit(previous_); }

}  // namespace vostrel
