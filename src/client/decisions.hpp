// The client's decisions as plain functions of their facts, tested without a clock or a socket:
// what a connection manager does after an attempt, and what a server's Pong status changes.
#pragma once

#include <chrono>

#include "messages/records.hpp"
#include "util/error/error.hpp"

namespace bridge::client {

struct RetrySettings {
  std::chrono::nanoseconds first_wait = std::chrono::seconds(3);
  std::chrono::nanoseconds largest_wait = std::chrono::seconds(60);
  int give_up_after = 6;  // failed attempts, only before the first success
};

// The error of an attempt says that the server rejected the token.
bool authenticationRejected(const util::Error& error);

// What a manager does once an attempt has ended and it is neither stopping nor served by
// another active server.
struct RetryDecision {
  enum class Action { Rejected, GiveUp, Wait };
  // Which warning the attempt gets: a refused dial, a broken connection, or a clean end.
  enum class Outcome { Refused, Broken, Closed };
  Action action = Action::Wait;
  Outcome outcome = Outcome::Closed;
  std::chrono::nanoseconds wait{};       // the wait now (Action::Wait)
  std::chrono::nanoseconds next_wait{};  // the current wait for the attempt after
  int attempts = 0;                      // attempts made, this one included when counted
};
RetryDecision DecideRetry(const util::Error& error, std::chrono::nanoseconds current_wait,
                          int attempts_before, bool connected_at_least_once,
                          const RetrySettings& settings = {});

// What a Pong from a server changes.
enum class StatusAction {
  Nothing,           // the server says it is active
  UnknownServer,     // warn: the Pong's server is not registered
  KeepUntilDrained,  // debug: marked inactive, removed once its relayed streams end
  RemoveNow,         // info: marked inactive and removed
  LookForAnother,    // marked inactive; no active server is left
};
// The decision table; `another_active` is whether an active server is left once this one is
// marked inactive.
StatusAction DecideServerStatus(messages::Status status, bool registered, bool another_active,
                                bool has_streams);

}  // namespace bridge::client
