/*
 * Builds the network errors in three layers: a bad configuration, a failing socket handler, and
 * the source, which can wrap either. Lower errors are boxed and handed on with the new kind.
 */
#include "orvane/source/network/network_errors.hpp"

namespace orvane {

namespace {
// Gives addr_parse_error an error to box, as parse_ipv4 itself reports failure only as an empty
// optional.
class AddrParseError final : public Error {
 public:
  std::string message() const override { return "invalid IPv4 address syntax"; }
};
}  // namespace

InvalidConfig InvalidConfig::missing_ip_for_multicast() {
  return InvalidConfig(InvalidConfigKind::MissingIpForMulticast, "ip must be specified for multicast");
}
InvalidConfig InvalidConfig::not_multicast_group() {
  return InvalidConfig(InvalidConfigKind::NotMulticastGroup, "multicast group is not in 224.0.0.0/4");
}
InvalidConfig InvalidConfig::addr_parse_error() {
  return InvalidConfig(InvalidConfigKind::AddrParseError, "could not parse ip address", box_error(AddrParseError()));
}

// Covers both steps of NetworkHandler::open: opening the socket and assigning it to the reactor's
// socket object.
NetworkHandlerError NetworkHandlerError::create_socket_failed(IoError io) {
  return NetworkHandlerError(NetworkHandlerErrorKind::CreateSocketFailed, "could not create udp socket", box_error(io));
}
// Also returned by resume_readiness when the socket cannot be assigned again.
NetworkHandlerError NetworkHandlerError::receive_packet_failed(IoError io) {
  return NetworkHandlerError(NetworkHandlerErrorKind::ReceivePacketFailed, "could not receive packet", box_error(io));
}
// In a batch this ends the loop at the offending datagram; packets pushed before it stay in the
// output.
NetworkHandlerError NetworkHandlerError::ipv6_not_supported() {
  return NetworkHandlerError(NetworkHandlerErrorKind::Ipv6NotSupported, "ipv6 is not supported");
}

NetworkSourceError NetworkSourceError::parse_config_failed(BoxedError toml_error) {
  return NetworkSourceError(NetworkSourceErrorKind::ParseConfigFailed, "could not parser the config", std::move(toml_error));
}
NetworkSourceError NetworkSourceError::invalid_config(InvalidConfig e) {
  return NetworkSourceError(NetworkSourceErrorKind::InvalidConfig, "invalid config", box_error(std::move(e)));
}
// Transparent{} takes the place of a text, so this layer adds a kind but no wording of its own.
NetworkSourceError NetworkSourceError::network_handler(NetworkHandlerError e) {
  return NetworkSourceError(NetworkSourceErrorKind::NetworkHandlerError, Transparent{}, box_error(std::move(e)));
}
NetworkSourceError NetworkSourceError::io(IoError e) {
  return NetworkSourceError(NetworkSourceErrorKind::IoError, "could not receive network packet", box_error(std::move(e)));
}
NetworkSourceError NetworkSourceError::send_message(BoxedError e) {
  return NetworkSourceError(NetworkSourceErrorKind::SendMessageError, "could not send message", std::move(e));
}

}  // namespace orvane
