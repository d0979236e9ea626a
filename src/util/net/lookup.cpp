#include "util/net/lookup.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/sync/pending_op.hpp"

namespace bridge::util {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kNsswitchConf = "/etc/nsswitch.conf";

using LookupOp = PendingOp<void(LookupResult)>;

// The error of a failed lookup as getaddrinfo's would be: no such name or no address of it is
// host_not_found (EAI_NONAME), servers that do not answer or cannot are
// host_not_found_try_again (EAI_AGAIN).
error_code LookupError(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_EBADNAME:
      return asio::error::host_not_found;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      return asio::error::host_not_found_try_again;
    case ARES_ENOMEM:
      return asio::error::no_memory;
    case ARES_ECANCELLED:
    case ARES_EDESTRUCTION:
      return asio::error::operation_aborted;
    case ARES_EBADFAMILY:
      return asio::error::address_family_not_supported;
    default:
      return asio::error::no_recovery;
  }
}

// A port as getaddrinfo takes it: empty is 0, digits are the number, else a service name.
std::optional<unsigned short> ParsePort(const std::string& port) {
  if (port.empty()) return 0;
  if (port.find_first_not_of("0123456789") == std::string::npos) {
    if (port.size() > 5) return std::nullopt;
    const unsigned long number = std::stoul(port);
    if (number > 65535) return std::nullopt;
    return static_cast<unsigned short>(number);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[4096];
  if (::getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || !found) {
    return std::nullopt;
  }
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

// How long a server is given and how often it is asked, from resolv.conf's options and
// RES_OPTIONS, with glibc's defaults and bounds: c-ares 1.18 reads only the old retrans: and
// retry: words and would wait 5 s four times, doubling each round.
struct Retries {
  int timeout_ms = 5000;
  int attempts = 2;
};

void ReadRetryOptions(std::string_view options, Retries& retries) {
  auto value = [](std::string_view word, std::string_view name) -> std::optional<int> {
    if (word.substr(0, name.size()) != name) return std::nullopt;
    int n = 0;
    const char* first = word.data() + name.size();
    if (std::from_chars(first, word.data() + word.size(), n).ec != std::errc()) {
      return std::nullopt;
    }
    return n;
  };
  std::size_t pos = 0;
  while ((pos = options.find_first_not_of(" \t\r\n", pos)) != std::string_view::npos) {
    const std::size_t end = std::min(options.find_first_of(" \t\r\n", pos), options.size());
    const std::string_view word = options.substr(pos, end - pos);
    if (auto n = value(word, "timeout:")) retries.timeout_ms = std::clamp(*n, 1, 30) * 1000;
    if (auto n = value(word, "attempts:")) retries.attempts = std::clamp(*n, 1, 5);
    pos = end;
  }
}

Retries ReadRetries() {
  Retries retries;
  std::ifstream in(kResolvConf);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("options", 0) == 0 && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
      ReadRetryOptions(std::string_view(line).substr(8), retries);
    }
  }
  if (const char* env = std::getenv("RES_OPTIONS")) ReadRetryOptions(env, retries);
  return retries;
}

// The family to ask for as getaddrinfo's AI_ADDRCONFIG has it: the one family of the machine's
// addresses other than 127.0.0.1 and ::1, or both when it has addresses of both or of neither.
int ConfiguredFamily() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return AF_UNSPEC;
  bool v4 = false;
  bool v6 = false;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      v4 = v4 || in->sin_addr.s_addr != htonl(INADDR_LOOPBACK);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      v6 = v6 || !IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
  }
  ::freeifaddrs(list);
  if (v4 == v6) return AF_UNSPEC;
  return v4 ? AF_INET : AF_INET6;
}

// Tells a changed file from the one read before.
struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp Stamp(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// What a channel was made from.
struct Config {
  FileStamp resolv_conf;
  FileStamp nsswitch_conf;
  bool operator==(const Config&) const = default;
};

struct Query;

// A caller waiting for a query's answer.
struct Waiter {
  Waiter(LookupOp o, unsigned short p) : op(std::move(o)), port(p) {}
  // It keeps the caller's io_context running while the lookup is outstanding.
  LookupOp op;
  const unsigned short port;
  std::shared_ptr<Query> query;  // while it waits
};

struct Channel;

// One lookup of a name by c-ares and everyone waiting for it.
struct Query {
  Query(Channel& c, std::string k) : channel(c), key(std::move(k)) {}
  Channel& channel;
  const std::string key;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

// A socket of c-ares', watched for the readiness c-ares asks for; c-ares closes it.
struct Socket {
  Socket(const asio::any_io_executor& executor, ares_socket_t f, std::uint64_t i)
      : descriptor(executor), fd(f), id(i) {
    error_code ec;
    descriptor.assign(fd, ec);
    watched = !ec;
  }
  ~Socket() {
    if (watched) (void)descriptor.release();
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  asio::posix::stream_descriptor descriptor;
  const ares_socket_t fd;
  const std::uint64_t id;  // tells this socket from a later one with the same number
  bool watched = false;    // a descriptor the reactor can wait on
  bool want_read = false;
  bool want_write = false;
  bool reading = false;  // a wait is outstanding
  bool writing = false;
};

class Resolver;

// One c-ares channel, made from one reading of the configuration, with its sockets, its timer
// and its queries by family and name.
struct Channel : std::enable_shared_from_this<Channel> {
  Channel(Resolver& r, const asio::any_io_executor& executor, Config c, int f)
      : resolver(r), config(c), family(f), timer(executor) {}
  ~Channel() {
    if (channel) ares_destroy(channel);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  Socket* Find(ares_socket_t fd, std::uint64_t id) {
    auto it = sockets.find(fd);
    return it != sockets.end() && it->second->id == id ? it->second.get() : nullptr;
  }

  Resolver& resolver;
  const Config config;
  int family;  // as the machine's addresses were when last looked at
  ares_channel channel = nullptr;
  std::map<ares_socket_t, std::unique_ptr<Socket>> sockets;
  std::unordered_map<std::string, std::shared_ptr<Query>> queries;
  std::size_t waiters = 0;  // of all its queries
  asio::steady_timer timer;
  bool timer_armed = false;
  Clock::time_point timer_due{};
  std::uint64_t timer_round = 0;  // tells the latest wait from replaced ones
};

// The lookups of one io_context. Its mutex guards all its state and every call into c-ares,
// whose callbacks run within those calls; it is never held while a caller's handler runs.
class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  explicit Resolver(asio::any_io_executor executor) : executor_(std::move(executor)) {
    static const int initialized = ares_library_init(ARES_LIB_INIT_ALL);
    (void)initialized;
  }

  void Start(const std::string& host, unsigned short port, LookupOp op,
             std::chrono::nanoseconds reload_interval) {
    std::lock_guard lock(mu_);
    // Its handler goes with the io_context, as those of asio's own operations do.
    if (shut_down_) return;
    error_code ec;
    Channel* channel = Current(reload_interval, ec);
    if (!channel) {
      op.Post(LookupResult{ec, {}});
      return;
    }
    auto waiter = std::make_shared<Waiter>(std::move(op), port);
    std::string key = std::to_string(channel->family) + ' ' + host;
    std::shared_ptr<Query>& slot = channel->queries[key];
    const bool ask = !slot;
    if (ask) slot = std::make_shared<Query>(*channel, std::move(key));
    std::shared_ptr<Query> query = slot;
    query->waiters.push_back(waiter);
    waiter->query = query;
    ++channel->waiters;
    waiter->op.OnCancel(
        [self = weak_from_this(), weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
          if (auto resolver = self.lock()) resolver->Cancel(weak);
        });
    if (ask) {
      ares_addrinfo_hints hints{};
      hints.ai_family = channel->family;
      hints.ai_socktype = SOCK_STREAM;
      // May answer at once (a name of /etc/hosts), with the lock held: completions are posted.
      ares_getaddrinfo(channel->channel, host.c_str(), nullptr, &hints, &Resolver::OnAnswer,
                       query.get());
    }
    Settle(*channel);
  }

  // Ends every query; the handlers of their callers are destroyed, not run.
  void Shutdown() {
    std::vector<LookupOp> dropped;
    std::vector<std::shared_ptr<Channel>> channels;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      if (current_) channels.push_back(std::move(current_));
      for (auto& channel : retired_)
        channels.push_back(std::move(channel));
      retired_.clear();
      for (const auto& channel : channels) {
        for (const auto& [key, query] : channel->queries) {
          for (const auto& waiter : query->waiters) {
            waiter->query.reset();
            if (waiter->op.Pending()) dropped.emplace_back(std::move(waiter->op));
          }
          query->waiters.clear();
        }
        channel->waiters = 0;
        Destroy(*channel);
      }
    }
    // Outside the lock: a handler's coroutine frame may hold anything.
    channels.clear();
    dropped.clear();
  }

 private:
  // The channel of the configuration as it is now, looked at no more often than
  // `reload_interval`; nothing when there is none to be had.
  Channel* Current(std::chrono::nanoseconds reload_interval, error_code& ec) {
    const auto now = Clock::now();
    if (current_ && now - checked_ < reload_interval) return current_.get();
    checked_ = now;
    const Config config{Stamp(kResolvConf), Stamp(kNsswitchConf)};
    const int family = ConfiguredFamily();
    if (current_ && current_->config == config) {
      current_->family = family;
      return current_.get();
    }
    auto fresh = std::make_shared<Channel>(*this, executor_, config, family);
    // While a changed file cannot be read, the channel made from the old one serves.
    if (!Init(*fresh, ec)) return current_.get();
    if (current_) {
      std::shared_ptr<Channel> old = std::move(current_);
      // Its queries go on for those who wait for them.
      if (old->waiters > 0) {
        retired_.push_back(std::move(old));
      } else {
        Destroy(*old);
      }
    }
    current_ = std::move(fresh);
    return current_.get();
  }

  bool Init(Channel& channel, error_code& ec) {
    const Retries retries = ReadRetries();
    ares_options options{};
    options.sock_state_cb = &Resolver::OnSocketState;
    options.sock_state_cb_data = &channel;
    options.timeout = retries.timeout_ms;
    options.tries = retries.attempts;
    const int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    const int status = ares_init_options(&channel.channel, &options, mask);
    if (status == ARES_SUCCESS) return true;
    channel.channel = nullptr;
    ec = LookupError(status);
    return false;
  }

  void Destroy(Channel& channel) {
    if (!channel.channel) return;
    // Its queries end (ARES_EDESTRUCTION) and its sockets are released.
    ares_destroy(channel.channel);
    channel.channel = nullptr;
    channel.sockets.clear();
    channel.timer_armed = false;
    channel.timer.cancel();
  }

  void Cancel(std::weak_ptr<Waiter> weak) {
    std::optional<LookupOp> taken;
    {
      std::lock_guard lock(mu_);
      auto waiter = weak.lock();
      if (!waiter || !waiter->op.Pending()) return;
      taken.emplace(std::move(waiter->op));
      Leave(*waiter);
    }
    // On the caller's executor, where the cancellation runs; the query goes on for the others.
    taken->Post(LookupResult{asio::error::operation_aborted, {}});
  }

  void Leave(Waiter& waiter) {
    std::shared_ptr<Query> query = std::move(waiter.query);
    if (!query) return;
    std::erase_if(query->waiters, [&](const auto& w) { return w.get() == &waiter; });
    Channel& channel = query->channel;
    --channel.waiters;
    Settle(channel);
  }

  // After each call into c-ares, outside its callbacks: a channel nobody waits for ends its
  // queries, so that none holds a socket, a timer or the io_context; the timer follows the
  // next time-out; a retired channel without queries goes.
  void Settle(Channel& channel) {
    if (!channel.channel) return;
    if (channel.waiters == 0 && !channel.queries.empty()) ares_cancel(channel.channel);
    RearmTimer(channel);
    if (&channel != current_.get() && channel.queries.empty()) {
      Destroy(channel);
      std::erase_if(retired_, [&](const auto& c) { return c.get() == &channel; });
    }
  }

  void RearmTimer(Channel& channel) {
    timeval tv{};
    const timeval* wait = ares_timeout(channel.channel, nullptr, &tv);
    if (!wait) {
      if (channel.timer_armed) {
        channel.timer_armed = false;
        channel.timer.cancel();
      }
      return;
    }
    // A little late rather than early, when c-ares would find nothing due yet.
    const auto due = Clock::now() + std::chrono::seconds(wait->tv_sec) +
                     std::chrono::microseconds(wait->tv_usec) + std::chrono::milliseconds(1);
    // One due sooner wakes, and c-ares tells the rest then.
    if (channel.timer_armed && due >= channel.timer_due) return;
    channel.timer_armed = true;
    channel.timer_due = due;
    channel.timer.expires_at(due);
    channel.timer.async_wait([self = weak_from_this(), weak = channel.weak_from_this(),
                              round = ++channel.timer_round](error_code) {
      if (auto resolver = self.lock()) resolver->OnTimer(weak, round);
    });
  }

  void OnTimer(const std::weak_ptr<Channel>& weak, std::uint64_t round) {
    std::shared_ptr<Channel> channel = weak.lock();
    if (!channel) return;
    std::lock_guard lock(mu_);
    if (!channel->channel || round != channel->timer_round) return;
    channel->timer_armed = false;
    ares_process_fd(channel->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    Settle(*channel);
  }

  void Watch(Channel& channel, Socket& socket) {
    if (!socket.watched) return;
    // A wait is armed anew after each turn: asio's reactor then reports readiness that came
    // while none was armed.
    auto wait = [&](asio::posix::descriptor_base::wait_type type, bool write) {
      socket.descriptor.async_wait(type, [self = weak_from_this(), weak = channel.weak_from_this(),
                                          fd = socket.fd, id = socket.id, write](error_code ec) {
        if (auto resolver = self.lock()) resolver->OnReady(weak, fd, id, write, ec);
      });
    };
    if (socket.want_read && !socket.reading) {
      socket.reading = true;
      wait(asio::posix::descriptor_base::wait_read, false);
    }
    if (socket.want_write && !socket.writing) {
      socket.writing = true;
      wait(asio::posix::descriptor_base::wait_write, true);
    }
  }

  void OnReady(const std::weak_ptr<Channel>& weak, ares_socket_t fd, std::uint64_t id, bool write,
               error_code ec) {
    std::shared_ptr<Channel> channel = weak.lock();
    if (!channel) return;
    std::lock_guard lock(mu_);
    if (!channel->channel) return;
    Socket* socket = channel->Find(fd, id);
    // Released (operation_aborted), or closed and its number taken by another.
    if (!socket) return;
    (write ? socket->writing : socket->reading) = false;
    if (!ec && (write ? socket->want_write : socket->want_read)) {
      ares_process_fd(channel->channel, write ? ARES_SOCKET_BAD : fd, write ? fd : ARES_SOCKET_BAD);
    }
    if ((socket = channel->Find(fd, id))) Watch(*channel, *socket);
    Settle(*channel);
  }

  // c-ares' callbacks, within a call made with the lock held.
  static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto& channel = *static_cast<Channel*>(data);
    if (!readable && !writable) {
      channel.sockets.erase(fd);
      return;
    }
    Resolver& self = channel.resolver;
    std::unique_ptr<Socket>& socket = channel.sockets[fd];
    if (!socket) socket = std::make_unique<Socket>(self.executor_, fd, ++self.next_socket_id_);
    socket->want_read = readable != 0;
    socket->want_write = writable != 0;
    self.Watch(channel, *socket);
  }

  static void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* q = static_cast<Query*>(arg);
    Channel& channel = q->channel;
    std::shared_ptr<Query> query;
    if (auto it = channel.queries.find(q->key); it != channel.queries.end()) {
      query = std::move(it->second);
      channel.queries.erase(it);
    }
    LookupResult answer;
    if (status == ARES_SUCCESS && result) {
      for (const ares_addrinfo_node* node = result->nodes; node; node = node->ai_next) {
        if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
        tcp::endpoint endpoint;
        if (node->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), node->ai_addr, node->ai_addrlen);
        endpoint.resize(node->ai_addrlen);
        answer.endpoints.push_back(endpoint);
      }
    }
    if (result) ares_freeaddrinfo(result);
    if (status != ARES_SUCCESS) {
      answer.ec = LookupError(status);
    } else if (answer.endpoints.empty()) {
      answer.ec = asio::error::host_not_found;
    }
    if (!query) return;
    for (const auto& waiter : query->waiters) {
      waiter->query.reset();
      if (!waiter->op.Pending()) continue;
      --channel.waiters;
      LookupResult theirs = answer;
      for (auto& endpoint : theirs.endpoints)
        endpoint.port(waiter->port);
      LookupOp op(std::move(waiter->op));
      op.PostFromAnyThread(std::move(theirs));
    }
    query->waiters.clear();
  }

  std::mutex mu_;
  // Of the io_context; it keeps no work of its own there.
  const asio::any_io_executor executor_;
  bool shut_down_ = false;
  std::shared_ptr<Channel> current_;
  // Made from an older configuration; they end when their queries have.
  std::vector<std::shared_ptr<Channel>> retired_;
  Clock::time_point checked_{};
  std::uint64_t next_socket_id_ = 0;
};

class LookupService : public asio::execution_context::service {
 public:
  using key_type = LookupService;
  static inline asio::execution_context::id id;

  explicit LookupService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  std::shared_ptr<Resolver> Get(const asio::any_io_executor& caller) {
    std::lock_guard lock(mu_);
    if (!resolver_) {
      // The io_context's own executor where it can be had, so that no caller's strand serves
      // everyone's sockets; never one that keeps the io_context running.
      using IoExecutor = asio::io_context::executor_type;
      asio::any_io_executor executor =
          asio::prefer(caller, asio::execution::outstanding_work.untracked);
      if (const auto* strand = caller.target<asio::strand<IoExecutor>>()) {
        executor = strand->get_inner_executor();
      } else if (const auto* io = caller.target<IoExecutor>()) {
        executor = *io;
      }
      resolver_ = std::make_shared<Resolver>(std::move(executor));
    }
    return resolver_;
  }

 private:
  void shutdown() override {
    std::shared_ptr<Resolver> resolver;
    {
      std::lock_guard lock(mu_);
      resolver = resolver_;
    }
    if (resolver) resolver->Shutdown();
  }

  std::mutex mu_;
  std::shared_ptr<Resolver> resolver_;
};

asio::awaitable<LookupResult> Resolve(asio::any_io_executor executor, std::string host,
                                      unsigned short port,
                                      std::chrono::nanoseconds reload_interval) {
  auto& service = asio::use_service<LookupService>(asio::query(executor, asio::execution::context));
  std::shared_ptr<Resolver> resolver = service.Get(executor);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(LookupResult)>(
      [&](auto handler) {
        asio::any_io_executor caller = asio::get_associated_executor(handler, executor);
        resolver->Start(host, port,
                        LookupOp(std::move(handler), std::move(caller), LookupOp::Work::tracked),
                        reload_interval);
      },
      asio::use_awaitable);
}

// The other spellings of an IPv4 address that getaddrinfo takes as numbers, never asking a
// server: inet_aton's forms (127.1, 0x7f.1, 0177.0.0.1, 2130706433). Users and their tools
// have always reached these as addresses.
std::optional<asio::ip::address_v4> IPv4Spelling(const std::string& host) {
  // inet_aton stops at white space and ignores what follows; getaddrinfo does not.
  const bool digits_and_dots = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'x' || c == 'X';
  });
  in_addr parsed{};
  if (!digits_and_dots || ::inet_aton(host.c_str(), &parsed) == 0) return std::nullopt;
  return asio::ip::address_v4(ntohl(parsed.s_addr));
}

}  // namespace

std::optional<asio::ip::address> ParseAddressLiteral(std::string_view host) {
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

asio::awaitable<LookupResult> LookupHost(asio::any_io_executor executor, std::string host,
                                         std::string port, LookupSettings settings) {
  const std::optional<unsigned short> number = ParsePort(port);
  if (!number) co_return LookupResult{asio::error::service_not_found, {}};
  if (auto literal = ParseAddressLiteral(host)) {
    co_return LookupResult{{}, {tcp::endpoint(*literal, *number)}};
  }
  if (auto spelled = IPv4Spelling(host)) {
    co_return LookupResult{{}, {tcp::endpoint(*spelled, *number)}};
  }
  if (host.empty()) co_return LookupResult{asio::error::host_not_found, {}};
  asio::steady_timer timer(executor, settings.timeout);
  auto raced = co_await (Resolve(executor, std::move(host), *number, settings.reload_interval) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return LookupResult{asio::error::timed_out, {}};
  co_return std::get<0>(std::move(raced));
}

}  // namespace bridge::util
