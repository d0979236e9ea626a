// The live tasks of the process (sessions, control streams, relays, proxy connections) with
// their state and age: the dump a developer reads when something hangs.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace bridge::trace {

class LiveTask {
 public:
  // `kind` and every state must outlive the task (literals); `label` says which one it is.
  LiveTask(const char* kind, std::string label, const char* state = "running");
  ~LiveTask();
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;

  void SetState(const char* state) { state_.store(state, std::memory_order_relaxed); }

 private:
  friend std::string DumpLiveTasks();
  const char* kind_;
  std::string label_;
  std::atomic<const char*> state_;
  std::chrono::steady_clock::time_point since_;
  LiveTask* prev_ = nullptr;
  LiveTask* next_ = nullptr;
};

// One line per live task: kind, label, state, age; oldest first.
std::string DumpLiveTasks();

}  // namespace bridge::trace
