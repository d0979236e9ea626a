// The plain-text report of servers and sessions that /stats shows.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "state/clientstate.hpp"

namespace bridge::state {

// Each line is written to `sink` in one call, with no registry lock held. Writes nothing when the
// registry lock is not free at once. The sessions are copied a slice at a time under their
// server's lock, so the registry's writers never wait for more than one slice, nor for the sink.
void DumpConnectionState(ClientState& registry, const std::function<void(std::string_view)>& sink);
// One server's section, as the report writes it; nothing for a server not in the table, nor when
// the registry lock is not free at once.
void DumpConnectionStateForServer(ClientState& registry,
                                  const std::function<void(std::string_view)>& sink,
                                  const util::Uuid& server);
// Centres `text` in `width` (an odd blank to the right); a longer text is cut to width - 1.
std::string pad(std::string_view text, int width);

}  // namespace bridge::state
