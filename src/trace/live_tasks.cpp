#include "trace/live_tasks.hpp"

#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace bridge::trace {
namespace {

// Every live task of the process in the order they began, with the places of dumps in progress
// between them.
struct Table {
  std::mutex mu;
  LiveTask* head = nullptr;
  LiveTask* tail = nullptr;
  std::uint64_t last_seq = 0;
};

Table& table() {
  static Table t;
  return t;
}

// Tasks copied per hold of the table's lock: a task that begins or ends waits for one slice at
// most, whatever the number of tasks, and the lines are formatted with no lock held.
constexpr std::size_t kSlice = 256;

}  // namespace

LiveTask::LiveTask(const char* kind, std::string label, const char* state)
    : kind_(kind),
      label_(std::move(label)),
      state_(state),
      since_(std::chrono::steady_clock::now()) {
  std::lock_guard lock(table().mu);
  seq_ = ++table().last_seq;
  LinkBefore(nullptr);
}

LiveTask::LiveTask() : kind_(nullptr), state_(nullptr) {}

LiveTask::~LiveTask() {
  std::lock_guard lock(table().mu);
  // A dump's place is linked only between its slices; it is out by the time the dump ends.
  if (prev_ || next_ || table().head == this) Unlink();
}

void LiveTask::LinkBefore(LiveTask* next) {
  Table& t = table();
  prev_ = next ? next->prev_ : t.tail;
  next_ = next;
  if (prev_) {
    prev_->next_ = this;
  } else {
    t.head = this;
  }
  if (next_) {
    next_->prev_ = this;
  } else {
    t.tail = this;
  }
}

void LiveTask::Unlink() {
  Table& t = table();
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
  prev_ = next_ = nullptr;
}

std::string DumpLiveTasks() {
  struct Line {
    const char* kind;
    std::string label;
    const char* state;
    std::chrono::steady_clock::time_point since;
  };
  Table& t = table();
  const auto now = std::chrono::steady_clock::now();
  std::vector<Line> lines;
  LiveTask place;
  std::uint64_t last = 0;
  // Between slices `place` stands before the first task not yet copied: a task that ends
  // unlinks itself around it, and tasks begun after the dump began are behind every earlier one
  // and not shown.
  for (bool first = true;; first = false) {
    std::lock_guard lock(t.mu);
    LiveTask* node = t.head;
    if (first) {
      last = t.last_seq;
    } else {
      node = place.next_;
      place.Unlink();
    }
    for (std::size_t n = 0; node && n < kSlice; node = node->next_, ++n) {
      if (!node->kind_) continue;  // another dump's place
      if (node->seq_ > last) {
        node = nullptr;
        break;
      }
      lines.push_back(
          {node->kind_, node->label_, node->state_.load(std::memory_order_relaxed), node->since_});
    }
    if (!node) break;
    place.LinkBefore(node);
  }
  std::string out = fmt::format("{} live tasks\n", lines.size());
  for (const Line& line : lines) {
    const double age = std::chrono::duration<double>(now - line.since).count();
    out += fmt::format("{:<16} {:<40} {:<24} {:.1f}s\n", line.kind, line.label, line.state, age);
  }
  return out;
}

}  // namespace bridge::trace
