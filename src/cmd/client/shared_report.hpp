// A page whose text grows with the streams (the /stats report, the live tasks), built off the
// event loop on a thread of its own and one build at a time: a request that comes while a build
// runs waits for that build and gets its text. So any number of clients fetching in a loop cost
// one build at a time, the loop only sends, and the page is still rendered into memory whole
// before its first byte goes out.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/sync/deadline.hpp"

namespace bridge::cmd {

class SharedReport {
 public:
  struct Text {
    int status = 200;
    std::string body;
  };
  // Runs on the report's thread, never on the loop.
  using Build = std::function<Text()>;

  explicit SharedReport(Build build);
  // Closes, then waits for a build in progress to end.
  ~SharedReport();
  SharedReport(const SharedReport&) = delete;
  SharedReport& operator=(const SharedReport&) = delete;

  // The text of the build in progress, else of one started now. Null when `deadline` passes,
  // the awaiting operation is cancelled, the report is closed or no thread can be started.
  boost::asio::awaitable<std::shared_ptr<const Text>> Get(util::SteadyTime deadline);
  // Answers every waiter with null now and every later request too; the build in progress ends
  // unseen. Safe from any thread.
  void Close();
  // Requests waiting for a build.
  std::size_t Waiting() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace bridge::cmd
