/*
 * Tests two decision functions by table, with no sockets, clocks or sleeping. DecideRetry takes
 * the last error, the current wait, the attempts so far and whether a connection ever succeeded;
 * the caller feeds the returned wait and attempt count into the next call. DecideServerStatus maps
 * a server's status and three flags to an action.
 */
#include "client/decisions.hpp"

#include <gtest/gtest.h>

namespace bridge::client {
namespace {

using namespace std::chrono_literals;
using Action = RetryDecision::Action;
using Outcome = RetryDecision::Outcome;

// These errors differ only in their text, so the expected outcomes rest on how DecideRetry reads
// the message.
const util::Error kRefused =
    util::Error::Text("dial tcp 10.0.0.1:443: connect: connection refused");
const util::Error kBroken = util::Error::Text("EOF");
const util::Error kRejected = util::Error::Text("incorrect authentication response bad token");

TEST(Retry, DecisionTable) {
  struct Case {
    util::Error error;
    std::chrono::nanoseconds wait;
    int attempts_before;
    bool connected_once;
    Action action;
    Outcome outcome;
    std::chrono::nanoseconds expected_wait, next_wait;
  };
  // For example, a refusal at 48 s waits those 48 s, and the next wait would be 96 s but is capped
  // at 60 s. With 5 attempts before, this failure is the sixth and gives up, unless connected_once
  // is true. The mixed-case rejection row shows that case is ignored.
  const Case cases[] = {
      // Refusals double the wait up to the cap.
      {kRefused, 3s, 0, false, Action::Wait, Outcome::Refused, 3s, 6s},
      {kRefused, 48s, 4, false, Action::Wait, Outcome::Refused, 48s, 60s},
      {kRefused, 60s, 9, true, Action::Wait, Outcome::Refused, 60s, 60s},
      // Anything else waits 3 s and starts the doubling again.
      {kBroken, 24s, 2, false, Action::Wait, Outcome::Broken, 3s, 3s},
      {util::Error(), 12s, 1, true, Action::Wait, Outcome::Closed, 3s, 3s},
      // The sixth failure before any success gives up, whatever it was; after one success never.
      {kRefused, 48s, 5, false, Action::GiveUp, Outcome::Closed, 0s, 0s},
      {kBroken, 3s, 5, false, Action::GiveUp, Outcome::Closed, 0s, 0s},
      {kBroken, 3s, 5, true, Action::Wait, Outcome::Broken, 3s, 3s},
      // A rejected token ends the manager on any attempt, with or without earlier successes.
      {kRejected, 3s, 0, false, Action::Rejected, Outcome::Closed, 0s, 0s},
      {util::Error::Text("x: INCORRECT Authentication Response"), 3s, 7, true, Action::Rejected,
       Outcome::Closed, 0s, 0s},
  };
  for (const auto& c : cases) {
    RetryDecision d = DecideRetry(c.error, c.wait, c.attempts_before, c.connected_once);
    SCOPED_TRACE(c.error.message() + " after " + std::to_string(c.attempts_before));
    EXPECT_EQ(d.action, c.action);
    // The outcome and waits are compared only when the action is Wait; in the other rows those
    // columns are just fillers.
    if (c.action != Action::Wait) continue;
    EXPECT_EQ(d.outcome, c.outcome);
    EXPECT_EQ(d.wait, c.expected_wait);
    EXPECT_EQ(d.next_wait, c.next_wait);
    EXPECT_EQ(d.attempts, c.attempts_before + 1);
  }
}

// Six refusals in a row before any success: waits of 3, 6, 12, 24 and 48 s, then giving up.
TEST(Retry, RefusedSixTimesWaitsNinetyThreeSecondsThenGivesUp) {
  std::chrono::nanoseconds wait = 3s, total = 0s;
  int attempts = 0;
  for (;;) {
    RetryDecision d = DecideRetry(kRefused, wait, attempts, false);
    // Stored before the break so that the failure that gives up is counted as well, making 6
    // attempts for 5 waits.
    attempts = d.attempts;
    if (d.action == Action::GiveUp) break;
    total += d.wait;
    // Carrying the doubled wait forward gives 3 + 6 + 12 + 24 + 48 = 93 s.
    wait = d.next_wait;
  }
  EXPECT_EQ(attempts, 6);
  EXPECT_EQ(total, 93s);
}

TEST(Failover, DecisionTable) {
  using messages::Status;
  struct Case {
    Status status;
    bool registered, another_active, has_streams;
    StatusAction action;
  };
  // An active status needs no action, registered or not. For a registered server that is shutting
  // down, another active server is what counts first: without one the answer is to look for
  // another, streams or no streams. With one, open streams decide between draining and immediate
  // removal.
  const Case cases[] = {
      {Status::Active, true, true, true, StatusAction::Nothing},
      {Status::Active, false, false, false, StatusAction::Nothing},
      {Status::ShuttingDown, false, true, true, StatusAction::UnknownServer},
      {Status::ShuttingDown, true, true, true, StatusAction::KeepUntilDrained},
      {Status::ShuttingDown, true, true, false, StatusAction::RemoveNow},
      {Status::ShuttingDown, true, false, true, StatusAction::LookForAnother},
      {Status::ShuttingDown, true, false, false, StatusAction::LookForAnother},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideServerStatus(c.status, c.registered, c.another_active, c.has_streams), c.action)
        << static_cast<int>(c.status) << c.registered << c.another_active << c.has_streams;
  }
}

}  // namespace
}  // namespace bridge::client
