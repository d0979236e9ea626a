/*
 * Collects begin and end events from tasks and regions into one process-wide buffer and turns them
 * into JSON. Start opens the buffer, Begin and End append to it through Add, and Stop takes the
 * events out and formats them after releasing the mutex, so that annotated threads do not wait for
 * the formatting.
 */
#include "trace/trace.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace bridge::trace {
namespace detail {
// Only a quick hint, read without the mutex; Begin and End decide by `running` under it.
std::atomic<bool> recording{false};
}  // namespace detail

namespace {

struct Event {
  // Kept as a pointer and read only in Stop, so the text must live until then.
  const char* name;
  const char* category;
  char phase;  // 'b' begin, 'e' end (asynchronous events)
  std::uint64_t id;
  std::int64_t micros;
  std::uint32_t thread;
};

// The one trace being recorded; the process's tracer, like the runtime tracer it stands for.
struct Recorder {
  std::mutex mu;
  bool running = false;
  std::vector<Event> events;
  std::size_t max_events = 0;
  std::size_t dropped = 0;
  // Starts at 1 because 0 means no span, and Start does not reset it: ids from an earlier trace
  // are not given out again.
  std::uint64_t next_id = 1;
  std::chrono::steady_clock::time_point start;
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

std::uint32_t ThreadId() {
  // Cached per thread, so the system call is made once for each.
  thread_local std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return id;
}

// The caller holds the mutex, which also keeps the events in time order. With a limit of 2, a
// third event is only counted in `dropped`.
void Add(Recorder& r, const char* name, const char* category, char phase, std::uint64_t id) {
  const auto now = std::chrono::steady_clock::now();
  if (r.events.size() >= r.max_events) {
    ++r.dropped;
    return;
  }
  r.events.push_back(Event{
      name, category, phase, id,
      std::chrono::duration_cast<std::chrono::microseconds>(now - r.start).count(), ThreadId()});
}

void AppendJsonString(std::string& out, const char* text) {
  out += '"';
  for (const char* p = text; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

namespace detail {

std::uint64_t Begin(const char* name, const char* category, std::uint64_t id) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  if (!r.running) return 0;
  // A region passes its task's id and keeps it, which is what nests the two; 0 asks for a new one.
  if (id == 0) id = r.next_id++;
  Add(r, name, category, 'b', id);
  return id;
}

void End(const char* name, const char* category, std::uint64_t id) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  // A span that began in an earlier trace ends unrecorded.
  if (!r.running) return;
  Add(r, name, category, 'e', id);
}

}  // namespace detail

bool Start(std::size_t max_events) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  if (r.running) return false;
  r.running = true;
  r.events.clear();
  // Reserves little up front: the default limit of 1,000,000 still starts with room for 4096.
  r.events.reserve(std::min<std::size_t>(max_events, 4096));
  r.max_events = max_events;
  r.dropped = 0;
  r.start = std::chrono::steady_clock::now();
  detail::recording.store(true, std::memory_order_relaxed);
  return true;
}

std::string Stop() {
  std::vector<Event> events;
  std::size_t dropped = 0;
  {
    Recorder& r = recorder();
    std::lock_guard lock(r.mu);
    detail::recording.store(false, std::memory_order_relaxed);
    r.running = false;
    events.swap(r.events);
    dropped = r.dropped;
  }
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  std::string out = "{\"traceEvents\":[";
  bool first = true;
  for (const Event& e : events) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    AppendJsonString(out, e.name);
    // Doubled braces print as one. The category is written unescaped, so it must hold no quotes or
    // backslashes.
    out += fmt::format(
        ",\"cat\":\"{}\",\"ph\":\"{}\",\"id\":\"0x{:x}\",\"ts\":{},\"pid\":{},\"tid\":{}}}",
        e.category, e.phase, e.id, e.micros, pid, e.thread);
  }
  out += fmt::format("],\"displayTimeUnit\":\"ms\",\"otherData\":{{\"dropped_events\":\"{}\"}}}}\n",
                     dropped);
  return out;
}

}  // namespace bridge::trace
