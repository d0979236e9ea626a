// A Conn that tasks of different strands use one after another (a pool's connection): every
// operation runs on the connection's own executor, whichever executor awaits it.
#pragma once

#include "util/net/conn.hpp"

namespace bridge::util {

// Cancelling an operation closes the connection: a half-done request cannot be resumed on it.
ConnPtr OnOwnExecutor(ConnPtr inner);

}  // namespace bridge::util
