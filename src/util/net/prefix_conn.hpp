// A Conn that first delivers bytes already read from it (a proxy's answer that arrived together
// with the first tunnel bytes), then reads on.
#pragma once

#include <string>

#include "util/net/conn.hpp"

namespace bridge::util {

ConnPtr WithPrefix(ConnPtr conn, std::string already_read);

}  // namespace bridge::util
