// The live tasks of the process (sessions, control streams, relays, proxy connections) with
// their state and age: the dump a developer reads when something hangs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
  // A dump's place in the table between two of its slices, not a task.
  LiveTask();
  // Under the table's lock: into the table before `next` (at its end when null), and out.
  void LinkBefore(LiveTask* next);
  void Unlink();

  const char* kind_;  // null for a dump's place
  std::string label_;
  std::atomic<const char*> state_;
  std::chrono::steady_clock::time_point since_;
  std::uint64_t seq_ = 0;  // 1, 2, ... in the order the tasks began
  LiveTask* prev_ = nullptr;
  LiveTask* next_ = nullptr;
};

// One line per task live when the dump began and still live when its turn came: kind, label,
// state, age; oldest first. Tasks are copied a slice at a time, so one that begins or ends
// meanwhile waits for a slice at most.
std::string DumpLiveTasks();

}  // namespace bridge::trace
