// A bounded set of background threads: at most a fixed number run at once, finished ones are
// joined as new ones start, and every one is joined when the set is destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace ostrel::base {

class Tasks {
 public:
  // name names the threads (what a thread list or a dump shows) and the errors.
  Tasks(std::string name, std::size_t limit);
  // Waits for every task: their owner stops them first (cancels their context, closes their
  // streams).
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs fn on a thread of its own; fn, and what it holds, is released when a later Start or the
  // destructor reaps the finished task (a connection it holds stays open until then). Fails with "<name>: too many tasks (N running)" when the
  // limit is reached, or "<name>: start thread: <reason>" when the system gives no thread.
  Result<void> Start(std::function<void()> fn);
  // Waits until every task started so far has finished, and reaps them.
  void Wait();
  // Waits until fewer than the limit run; false when ctx ended first.
  bool WaitForRoom(const Context& ctx);
  std::size_t Running() const;

 private:
  struct Entry {
    std::function<void()> fn;  // kept, with what it holds, until the task is reaped
    std::thread thread;
    bool done = false;
  };
  // Joins the finished tasks; called with mu_ held (a finished task no longer needs it).
  void reapLocked();

  const std::string name_;
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable finished_;
  std::list<Entry> tasks_;  // guarded by mu_
  std::size_t running_ = 0;  // guarded by mu_
};

// Names the calling thread (at most 15 bytes show on Linux); what a debugger or a dump shows.
void SetThreadName(const std::string& name);

}  // namespace ostrel::base
