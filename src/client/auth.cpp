/*
 * Carries out the client's half of the bridge handshake as one coroutine: it sends the Auth
 * message, arms a read deadline, waits for AuthResp and turns the reply into a server id or an
 * error. Each failing step returns at once with a zero id. Only an accepted reply reaches the
 * version log lines and the time-offset step, which acts on the connection the caller goes on
 * using.
 */
#include "client/auth.hpp"

#include <fmt/format.h>

#include "constants/version.hpp"

namespace bridge::client {

namespace asio = boost::asio;
using util::Error;

const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

asio::awaitable<AuthResult> AuthenticateWithServer(const Context& ctx,
                                                   const config::ClientOptions& options,
                                                   messages::MultiplexConnection& connection,
                                                   AuthSettings settings) {
  const log::Logger& logger = log::Ctx(ctx);
  const messages::Message auth = messages::Auth{std::string(constants::BridgeVersion),
                                                options.Token,
                                                kOs,
                                                BuildArch(),
                                                options.BridgeName,
                                                options.OrganizationId};
  if (Error e = co_await connection.WriteMsgJson(auth, settings.send_timeout)) {
    logger.Error("Couldn't send authentication message: {}", e.message());
    co_return AuthResult{{}, e};
  }
  // Counted from the end of the send, so a slow send does not shorten the time left for the
  // response.
  if (auto ec = connection.conn().SetReadDeadline(std::chrono::steady_clock::now() +
                                                  settings.response_timeout)) {
    logger.Error("Failed to set deadline for reading authentication response: {}", ec.message());
    co_return AuthResult{{}, ec};
  }
  messages::MultiplexConnection::JsonRead read = co_await connection.ReadMsgJson("AuthResp");
  // A missing record and a record that came with an error both fail here, so the std::get below
  // never dereferences an empty result.
  if (!read.record) co_return AuthResult{{}, read.error};
  if (read.error) co_return AuthResult{{}, read.error};
  const auto& response = std::get<messages::AuthResp>(*read.record);
  if (!response.Success) {
    // FailureReason in client.cpp looks for the word "authentication" in the message to choose its
    // "auth" label, so rewording this text can change the metric.
    co_return AuthResult{
        {}, Error::Text(fmt::format("incorrect authentication response {}", response.Message))};
  }
  if (!response.Message.empty()) {
    logger.Info("Authentication response message: {}", response.Message);
  }
  if (response.ServerVersion == constants::BridgeVersion) {
    logger.Info("Client version matches server version: {}", constants::BridgeVersion);
  } else {
    logger.Info("Client version ({}) connected to server version ({})", constants::BridgeVersion,
                response.ServerVersion);
  }
  connection.ComputeTimeOffset(response.ServerTime);
  co_return AuthResult{response.ServerUuid, {}};
}

}  // namespace bridge::client
