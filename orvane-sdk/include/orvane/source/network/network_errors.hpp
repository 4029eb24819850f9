// The error types of network sources: the source's own error, the socket
// handler's, and the configuration check's.
#pragma once

#include "orvane/runtime/error.hpp"

namespace orvane {

enum class InvalidConfigKind { MissingIpForMulticast, AddrParseError, NotMulticastGroup };

/// A network source entry that cannot be turned into an address mode.
class InvalidConfig final : public KindError<InvalidConfigKind> {
 public:
  using KindError::KindError;
  static InvalidConfig missing_ip_for_multicast();
  static InvalidConfig addr_parse_error();
  static InvalidConfig not_multicast_group();
};

enum class NetworkHandlerErrorKind { CreateSocketFailed, ReceivePacketFailed, Ipv6NotSupported };

class NetworkHandlerError final : public KindError<NetworkHandlerErrorKind> {
 public:
  using KindError::KindError;
  static NetworkHandlerError create_socket_failed(IoError io);
  static NetworkHandlerError receive_packet_failed(IoError io);
  static NetworkHandlerError ipv6_not_supported();
};

enum class NetworkSourceErrorKind { ParseConfigFailed, InvalidConfig, NetworkHandlerError, IoError, SendMessageError };

/// The error type of the network source actor.
class NetworkSourceError final : public KindError<NetworkSourceErrorKind> {
 public:
  using KindError::KindError;
  static NetworkSourceError parse_config_failed(BoxedError toml_error);
  static NetworkSourceError invalid_config(InvalidConfig e);
  static NetworkSourceError network_handler(NetworkHandlerError e);
  static NetworkSourceError io(IoError e);
  static NetworkSourceError send_message(BoxedError e);
};

}  // namespace orvane
