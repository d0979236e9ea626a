// Context: a cancellation scope that carries the logger to use. Copies share the scope.
// A child scope ends with its parent; ending a scope wakes everything waiting on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include "log/logger.hpp"

namespace bridge {

namespace detail {
class Scope;
void StartContextWait(std::shared_ptr<Scope> scope, boost::asio::any_io_executor executor,
                      boost::asio::any_completion_handler<void(boost::system::error_code)> handler);
}  // namespace detail

// Ends the scope it was made with; safe to call from any thread, any number of times.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail::Scope> scope) : scope_(std::move(scope)) {}
  void operator()() const;
  explicit operator bool() const { return scope_ != nullptr; }

 private:
  std::shared_ptr<detail::Scope> scope_;
};

class Context {
 public:
  // A scope that never ends, with a logger that writes nothing.
  Context();

  // Same scope, another logger.
  Context WithLogger(log::Logger logger) const;
  // A child scope that ends when this one ends or when the returned function is called.
  std::pair<Context, CancelFunc> WithCancel() const;

  bool Done() const;
  const log::Logger& Logger() const { return *logger_; }

  // Runs `callback` once when the scope ends (at once if it has ended). The registration is
  // removed when the returned handle is destroyed.
  class Registration;
  [[nodiscard]] Registration OnDone(std::function<void()> callback) const;

  // Completes with no error when the scope ends, or with operation_aborted when the waiting
  // operation itself is cancelled (for example by an awaitable operator).
  template <typename CompletionToken>
  auto AsyncWait(CompletionToken&& token) const {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<detail::Scope> scope) {
          boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
          detail::StartContextWait(std::move(scope), std::move(executor), std::move(handler));
        },
        token, scope_);
  }

 private:
  Context(std::shared_ptr<detail::Scope> scope, std::shared_ptr<const log::Logger> logger);

  std::shared_ptr<detail::Scope> scope_;
  std::shared_ptr<const log::Logger> logger_;
};

class Context::Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<detail::Scope> scope, std::uint64_t id)
      : scope_(std::move(scope)), id_(id) {}
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

 private:
  void Reset();
  std::shared_ptr<detail::Scope> scope_;
  std::uint64_t id_ = 0;
};

namespace log {
// The logger carried by the context (a disabled logger when it carries none).
inline const Logger& Ctx(const Context& context) {
  return context.Logger();
}
}  // namespace log

}  // namespace bridge
