// The execution tracer: named tasks and regions on the hot paths, recorded only while a trace is
// being taken through the diagnostics server, and written in the Chrome trace-event format that
// Chromium's about:tracing and Perfetto open. With no trace running, an annotation costs one
// relaxed atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace bridge::trace {

namespace detail {
extern std::atomic<bool> recording;
std::uint64_t Begin(const char* name, const char* category, std::uint64_t id);
void End(const char* name, const char* category, std::uint64_t id);
}  // namespace detail

inline bool Enabled() {
  return detail::recording.load(std::memory_order_relaxed);
}

// A span of work that may move between threads (coroutines do): an asynchronous event pair
// with an id of its own. `name` must outlive the trace (a literal).
class Task {
 public:
  explicit Task(const char* name) : name_(name) {
    if (Enabled()) id_ = detail::Begin(name, "bridge", 0);
  }
  ~Task() { End(); }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  void End() {
    if (id_ != 0) detail::End(name_, "bridge", id_);
    id_ = 0;
  }
  std::uint64_t id() const { return id_; }

 private:
  const char* name_;
  std::uint64_t id_ = 0;
};

// A step within a task, shown nested in it; without a task (or when the task began before the
// trace did) it stands on its own.
class Region {
 public:
  Region(const Task* task, const char* name) : name_(name) {
    if (Enabled()) id_ = detail::Begin(name, "bridge", task ? task->id() : 0);
  }
  explicit Region(const char* name) : Region(nullptr, name) {}
  ~Region() { End(); }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  void End() {
    if (id_ != 0) detail::End(name_, "bridge", id_);
    id_ = 0;
  }

 private:
  const char* name_;
  std::uint64_t id_ = 0;
};

// One trace at a time. Start fails when one is running; Stop returns the JSON document. At most
// `max_events` are kept; later ones are counted and dropped.
bool Start(std::size_t max_events = 1'000'000);
std::string Stop();

}  // namespace bridge::trace
