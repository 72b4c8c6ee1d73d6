// A run's threads: the calling thread and up to `threads` - 1 workers, taking
// tasks from one queue. The caller takes part while it waits, so one thread
// (no worker) runs every task itself, in order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vostrel {

// The most threads a run uses, whatever the machine has.
constexpr int max_threads = 64;

// The CPUs the process may run on (sched_getaffinity), at least 1, at most max_threads.
int available_cpus();

class worker_pool {
 public:
  struct task {
    void (*run)(void* data);
    void* data;
  };

  // Starts up to `threads` - 1 workers; fewer when the system gives no more
  // (the same tasks then run on fewer threads). Workers get no signals that
  // end the run: those reach the calling thread, which removes the outputs.
  explicit worker_pool(int threads);
  // Waits for the tasks under way, drops those queued, ends the workers.
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  // The threads taking tasks, the caller's among them.
  int threads() const { return int(workers_.size()) + 1; }

  // Queues `t` last, or first: what the caller waits for goes first.
  void post(task t);
  void post_first(task t);

  // Runs queued tasks on the calling thread until `done()` holds; `done` is
  // checked under the queue's lock after every task that ends.
  template <class Done>
  void help_until(const Done& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done()) {
      if (!queue_.empty()) {
        run_front(lock);
        continue;
      }
      ended_.wait(lock);
    }
  }

  // The same, running only queued tasks of `kind`: a caller that must go on
  // with its own work as soon as `done()` holds takes on nothing longer.
  template <class Done>
  void help_with_until(void (*kind)(void*), const Done& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done()) {
      if (run_first_of(kind, lock)) continue;
      ended_.wait(lock);
    }
  }

 private:
  void work();
  bool run_first_of(void (*kind)(void*), std::unique_lock<std::mutex>& lock);
  void run_front(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  // Workers wait for a task; callers in help_until for a task queued or ended.
  std::condition_variable queued_;
  std::condition_variable ended_;
  std::deque<task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vostrel
