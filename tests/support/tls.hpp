// TLS for tests without files: a self-signed certificate for "localhost" and 127.0.0.1, made in
// memory, a server context that presents it and a client context that trusts only it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace bridge::testing {

struct TestTls {
  std::shared_ptr<boost::asio::ssl::context> server;
  std::shared_ptr<boost::asio::ssl::context> client;
  std::string certificate_pem;
};
TestTls MakeTestTls();

}  // namespace bridge::testing
