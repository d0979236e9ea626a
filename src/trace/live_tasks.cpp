#include "trace/live_tasks.hpp"

#include <mutex>

#include <fmt/format.h>

namespace bridge::trace {
namespace {

// Every live task of the process, in the order they began.
struct Table {
  std::mutex mu;
  LiveTask* head = nullptr;
  LiveTask* tail = nullptr;
  std::size_t count = 0;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

LiveTask::LiveTask(const char* kind, std::string label, const char* state)
    : kind_(kind),
      label_(std::move(label)),
      state_(state),
      since_(std::chrono::steady_clock::now()) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  prev_ = t.tail;
  if (t.tail) {
    t.tail->next_ = this;
  } else {
    t.head = this;
  }
  t.tail = this;
  ++t.count;
}

LiveTask::~LiveTask() {
  Table& t = table();
  std::lock_guard lock(t.mu);
  if (prev_) {
    prev_->next_ = next_;
  } else {
    t.head = next_;
  }
  if (next_) {
    next_->prev_ = prev_;
  } else {
    t.tail = prev_;
  }
  --t.count;
}

std::string DumpLiveTasks() {
  Table& t = table();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(t.mu);
  std::string out = fmt::format("{} live tasks\n", t.count);
  for (const LiveTask* task = t.head; task; task = task->next_) {
    const double age = std::chrono::duration<double>(now - task->since_).count();
    out += fmt::format("{:<16} {:<40} {:<24} {:.1f}s\n", task->kind_, task->label_,
                       task->state_.load(std::memory_order_relaxed), age);
  }
  return out;
}

}  // namespace bridge::trace
