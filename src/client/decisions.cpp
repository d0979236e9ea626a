/*
 * Maps the end of a connection attempt, or a Pong's status, to the next action; no state is kept
 * here, so the caller must pass attempts and next_wait back in.
 */
#include "client/decisions.hpp"

#include <algorithm>
#include <string>

#include "util/text/text.hpp"

namespace bridge::client {

bool authenticationRejected(const util::Error& error) {
  // The message is lowercased first, so the phrase sought must stay in lowercase.
  return error && util::AsciiLower(error.message()).find("incorrect authentication response") !=
                      std::string::npos;
}

RetryDecision DecideRetry(const util::Error& error, std::chrono::nanoseconds current_wait,
                          int attempts_before, bool connected_at_least_once,
                          const RetrySettings& settings) {
  RetryDecision d;
  d.attempts = attempts_before;
  if (authenticationRejected(error)) {
    d.action = RetryDecision::Action::Rejected;
    return d;
  }
  d.attempts = attempts_before + 1;
  // With the default limit of 6, attempts_before of 5 gives up, unless a connection ever
  // succeeded.
  if (!connected_at_least_once && d.attempts >= settings.give_up_after) {
    d.action = RetryDecision::Action::GiveUp;
    return d;
  }
  const bool refused =
      error && error.message().find("connect: connection refused") != std::string::npos;
  d.action = RetryDecision::Action::Wait;
  if (refused) {
    d.outcome = RetryDecision::Outcome::Refused;
    d.wait = current_wait;
    // Refused dials in a row wait 3, 6, 12, 24, 48, then 60 seconds by default; any other ending
    // resets this.
    d.next_wait = std::min(2 * current_wait, settings.largest_wait);
  } else {
    d.outcome = error ? RetryDecision::Outcome::Broken : RetryDecision::Outcome::Closed;
    d.wait = settings.first_wait;
    d.next_wait = settings.first_wait;
  }
  return d;
}

StatusAction DecideServerStatus(messages::Status status, bool registered, bool another_active,
                                bool has_streams) {
  if (status == messages::Status::Active) return StatusAction::Nothing;
  if (!registered) return StatusAction::UnknownServer;
  // Tested before has_streams, so the last active server stays registered even without streams.
  if (!another_active) return StatusAction::LookForAnother;
  return has_streams ? StatusAction::KeepUntilDrained : StatusAction::RemoveNow;
}

}  // namespace bridge::client
