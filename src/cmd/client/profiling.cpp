/*
 * Answers requests for profiling pages: a CPU profile, a heap profile, an execution trace, a
 * symbol lookup and a list of live tasks. Serve picks the page by name and returns a PageAnswer,
 * failures included, as a status with a short text. The three timed pages follow one pattern:
 * check the seconds, claim a busy flag, start the recorder, wait while the client stays, stop, and
 * send what was recorded. Each has its own flag, so two different kinds may run at once but not
 * two of one kind. The task list is instead one shared report that waiting requests have in
 * common.
 */
#include "cmd/client/profiling.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/detached.hpp"
#include "trace/live_tasks.hpp"
#include "trace/trace.hpp"

namespace bridge::cmd {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Errors come back as values in a tuple and not as exceptions, so a wait that ends with an error
// still counts as completed for the `||` below.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Leaves the content type at PageAnswer's default; pages in another format set it afterwards.
PageAnswer Text(int status, std::string body) {
  PageAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

// The value of `name` in a query string, if present.
std::optional<std::string> QueryValue(const std::string& query, std::string_view name) {
  // The first match wins and nothing is percent-decoded. A name without '=' yields an empty
  // string, not nullopt: for "a=1&seconds" the value of `seconds` is "".
  std::string_view rest = query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// "seconds": a whole number from 1 to 300, `fallback` when absent.
std::optional<int> Seconds(const std::string& query, int fallback, std::string& reason) {
  auto value = QueryValue(query, "seconds");
  if (!value) return fallback;
  int n = 0;
  // The three-character limit keeps `n` at 999 or less, so the sum cannot overflow. "007" passes
  // as 7, while "0300" is refused for its length.
  bool digits = !value->empty() && value->size() <= 3;
  for (char c : *value) {
    if (c < '0' || c > '9') digits = false;
    if (digits) n = n * 10 + (c - '0');
  }
  if (!digits || n < 1 || n > 300) {
    reason = fmt::format("seconds must be a whole number from 1 to 300, not \"{}\"\n", *value);
    return std::nullopt;
  }
  return n;
}

// Waits `seconds`, or less when the client leaves (end of stream or an error on its side).
// Returns whether the client is still there.
asio::awaitable<bool> WaitWhileThere(util::Conn& client, int seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(seconds));
  // The lambda needs a name that outlives the wait: its coroutine reaches `client` through the
  // lambda object, which a temporary would not keep alive.
  auto watch = [&client]() -> asio::awaitable<void> {
    char scrap[512];
    for (;;) {
      util::IoResult r = co_await client.Read(asio::buffer(scrap));
      if (r.ec) co_return;  // more bytes (a pipelined request) are ignored: we answer and close
    }
  };
  // The first side to finish cancels the other. Index 0 is the timer, so the full time went by;
  // index 1 means the read failed and the client is gone.
  auto winner = co_await (timer.async_wait(kUseTuple) || watch());
  co_return winner.index() == 0;
}

// Clears a busy flag on every way out.
struct Busy {
  std::atomic<bool>& flag;
  bool taken;
  // exchange sets the flag and reports its old value in one atomic step, so of two requests just
  // one sees false. The loser has `taken` false, and its destructor leaves the winner's flag
  // alone.
  explicit Busy(std::atomic<bool>& f) : flag(f), taken(!f.exchange(true)) {}
  ~Busy() {
    if (taken) flag.store(false);
  }
};

// Gives nullopt only when the file cannot be opened; an empty file gives an empty string.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A private folder for the profilers' files, removed with everything in it.
struct TempDir {
  // Stays empty when the folder could not be made, which users of this type must test before
  // building a file name from it.
  std::string path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bridge-profile.XXXXXX");
    // mkdtemp replaces the X's in the buffer it is given, hence the writable string.
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code is used so that a failed removal does not throw out of a
    // destructor.
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// Reads hexadecimal addresses joined by '+' and writes one "address, tab, name" line for each that
// resolves. Others are left out, so the answer can have fewer lines than the request had
// addresses.
std::string Symbolize(const std::string& body) {
  std::string out;
  std::string_view rest = body;
  while (!rest.empty()) {
    std::size_t plus = rest.find('+');
    std::string token(rest.substr(0, plus));
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    char* end = nullptr;
    const unsigned long long address = std::strtoull(token.c_str(), &end, 16);
    // Skips an empty token, as between two plus signs, and one that does not begin with a
    // hexadecimal number.
    if (token.empty() || end == token.c_str()) continue;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr)
      continue;
    int status = 0;
    // The demangled name is allocated with malloc, hence std::free as the deleter. A name that is
    // not mangled, such as `main`, gives a nonzero status and is written as it stands.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
    out += fmt::format("0x{:x}\t{}\n", address, status == 0 ? demangled.get() : info.dli_sname);
  }
  return out;
}

// tcmalloc's heap profiler, when tcmalloc is the process's allocator. The program does not link
// it: glibc's allocator keeps an idle bridge 4 MiB smaller, at the same relay speed, so heap
// profiles are for a run started with tcmalloc preloaded.
struct HeapProfiler {
  void (*start)(const char* prefix) = nullptr;
  void (*stop)() = nullptr;
  char* (*get)() = nullptr;
};

// Looks the functions up by name among the libraries loaded at run time, so a preloaded tcmalloc
// is found without being linked.
HeapProfiler FindHeapProfiler() {
  HeapProfiler h;
  h.start = reinterpret_cast<void (*)(const char*)>(::dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
  h.stop = reinterpret_cast<void (*)()>(::dlsym(RTLD_DEFAULT, "HeapProfilerStop"));
  h.get = reinterpret_cast<char* (*)()>(::dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  // All three or none: a partial set is dropped, so callers need to test `start` alone.
  if (!h.start || !h.stop || !h.get) h = HeapProfiler{};
  return h;
}

constexpr const char* kIndex = R"(<html><head><title>/debug/pprof/</title></head><body>
<p>Profiles of this bridge client (GET; from this machine only):</p>
<table>
<tr><td><a href="profile?seconds=30">profile</a></td><td>CPU profile over ?seconds=N (1-300, default 30); read it with google-pprof --text PROGRAM FILE</td></tr>
<tr><td><a href="heap?seconds=30">heap</a></td><td>heap profile of what is allocated over ?seconds=N (1-300, default 30), in the same family of formats; needs the program started with LD_PRELOAD=libtcmalloc.so.4</td></tr>
<tr><td><a href="trace?seconds=1">trace</a></td><td>execution trace over ?seconds=N (1-300, default 1), Chrome trace-event JSON for about:tracing or Perfetto</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>symbol look-up for google-pprof (POST addresses joined by +)</td></tr>
<tr><td><a href="tasks">tasks</a></td><td>the live tasks (sessions, control streams, relays, proxy connections) with state and age</td></tr>
</table>
</body></html>
)";

constexpr auto kTasksTimeout = std::chrono::seconds(30);

}  // namespace

ProfilingPages::ProfilingPages()
    : tasks_([] {
        // Runs when the shared report is rendered, not when the object is built, so both the tasks
        // and the count are read at that time.
        return SharedReport::Text{
            200, trace::DumpLiveTasks() + fmt::format("{} tasks ended by an unexpected exception\n",
                                                      log::FailedTasks())};
      }) {}

// Closes the shared task report alone; a recording in progress is not touched here.
void ProfilingPages::Close() {
  tasks_.Close();
}

// Expects "host:port" and cuts at the last colon: "[::1]:5000" becomes "[::1]", then "::1". A bare
// "::1" would lose its end, fail to parse and count as not loopback.
bool IsLoopbackPeer(const std::string& remote) {
  std::string host = remote;
  if (std::size_t colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.is_loopback();
}

asio::awaitable<PageAnswer> ProfilingPages::Serve(const std::string& method,
                                                  const std::string& page, const std::string& query,
                                                  const std::string& body, util::Conn& client) {
  // Handled ahead of the GET check because this page also takes POST. For pprof, a count above
  // zero means that symbols can be looked up.
  if (page == "symbol") {
    if (method == "GET") co_return Text(200, "num_symbols: 1\n");
    if (method == "POST") co_return Text(200, Symbolize(body));
    co_return Text(405, "symbol takes GET or POST\n");
  }
  if (method != "GET") co_return Text(405, "profiling pages take GET\n");
  if (page.empty()) {
    PageAnswer answer = Text(200, kIndex);
    answer.content_type = "text/html; charset=utf-8";
    co_return answer;
  }
  if (page == "tasks") {
    // The deadline limits this request's wait; a null result becomes a 503.
    std::shared_ptr<const SharedReport::Text> tasks =
        co_await tasks_.Get(std::chrono::steady_clock::now() + kTasksTimeout);
    if (!tasks) co_return Text(503, "the tasks are not available now\n");
    PageAnswer answer;
    // The status is read before the pointer is moved on the next line. The answer shares the
    // rendered text and makes no copy of it.
    answer.status = tasks->status;
    answer.shared = std::move(tasks);
    co_return answer;
  }
  std::string reason;
  if (page == "profile") {
    auto seconds = Seconds(query, 30, reason);
    if (!seconds) co_return Text(400, reason);
    // Claimed after the seconds are checked, so a bad request does not occupy the profiler.
    // Declared before `dir`, it is destroyed after it: the folder is gone before another profile
    // may begin.
    Busy busy(cpu_busy_);
    if (!busy.taken) co_return Text(409, "a CPU profile is already being taken\n");
    TempDir dir;
    const std::string file = dir.path + "/cpu.prof";
    if (dir.path.empty() || !ProfilerStart(file.c_str()))
      co_return Text(500, "could not start the CPU profiler\n");
    const bool there = co_await WaitWhileThere(client, *seconds);
    // Comes before the test of `there`, so the profiler also stops when the client has left. It
    // also has to come before ReadFile, because stopping writes out the rest of the samples.
    ProfilerStop();
    if (!there) co_return Text(499, "");
    auto bytes = ReadFile(file);
    if (!bytes) co_return Text(500, "could not read the CPU profile\n");
    PageAnswer answer = Text(200, std::move(*bytes));
    answer.content_type = "application/octet-stream";
    co_return answer;
  }
  if (page == "heap") {
    auto seconds = Seconds(query, 30, reason);
    if (!seconds) co_return Text(400, reason);
    const HeapProfiler heap = FindHeapProfiler();
    if (!heap.start) {
      co_return Text(501,
                     "heap profiles need tcmalloc: start the program with "
                     "LD_PRELOAD=libtcmalloc.so.4\n");
    }
    Busy busy(heap_busy_);
    if (!busy.taken) co_return Text(409, "a heap profile is already being taken\n");
    TempDir dir;
    if (dir.path.empty()) co_return Text(500, "could not start the heap profiler\n");
    heap.start((dir.path + "/heap").c_str());
    const bool there = co_await WaitWhileThere(client, *seconds);
    // The profile must be fetched while the profiler still runs, so before stop. The returned text
    // belongs to the caller and is released with std::free; for a client that left it is not
    // fetched at all.
    std::unique_ptr<char, void (*)(void*)> profile(there ? heap.get() : nullptr, std::free);
    heap.stop();
    if (!there) co_return Text(499, "");
    // A null profile becomes an empty body, still with status 200.
    PageAnswer answer = Text(200, profile ? std::string(profile.get()) : std::string());
    answer.content_type = "application/octet-stream";
    co_return answer;
  }
  if (page == "trace") {
    auto seconds = Seconds(query, 1, reason);
    if (!seconds) co_return Text(400, reason);
    Busy busy(trace_busy_);
    // When the flag is already held, trace::Start is not called. If the flag was free but Start
    // fails, the answer is the same 409 and `busy` frees the flag again.
    if (!busy.taken || !trace::Start()) co_return Text(409, "a trace is already being taken\n");
    const bool there = co_await WaitWhileThere(client, *seconds);
    // Called even when the client has left, since this is what ends the recording; the text is
    // then dropped.
    std::string json = trace::Stop();
    if (!there) co_return Text(499, "");
    PageAnswer answer = Text(200, std::move(json));
    answer.content_type = "application/json";
    co_return answer;
  }
  // Only GET requests get this far: a POST to an unknown page was answered with 405 above.
  co_return Text(404, "404 page not found\n");
}

}  // namespace bridge::cmd
