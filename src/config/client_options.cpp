/*
 * Turns the options record into one line of text for showing, with a fixed placeholder where the
 * token would stand and the outbound proxy's URL passed through password redaction.
 */
#include "config/client_options.hpp"

#include <fmt/format.h>

#include "util/text/text.hpp"

namespace bridge::config {

std::string FormatOptions(const ClientOptions& o) {
  // Doubled braces print one literal brace, and arguments fill the placeholders by position, so
  // both lists must keep one order.
  return fmt::format(
      "&{{Token:{} BridgeName:{} TandrelBridgeEndpoint:{} Command:{} Args:{} OrganizationId:{} "
      "UseTLS:{} ApplicationHttpProxy:{} OutboundProxyUrl:{} UseUnixSocket:{} "
      "BypassProxyHosts:{} HostOverrides:{}}}",
      kRedactedToken, o.BridgeName, o.TandrelBridgeEndpoint, o.Command, util::FormatList(o.Args),
      o.OrganizationId, o.UseTLS, o.ApplicationHttpProxy, util::RedactPassword(o.OutboundProxyUrl),
      o.UseUnixSocket, util::FormatList(o.BypassProxyHosts), util::FormatMap(o.HostOverrides));
}

}  // namespace bridge::config
