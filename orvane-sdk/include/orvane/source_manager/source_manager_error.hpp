// SourceManagerError: the source manager's error type and the error of every
// reply it gives.
#pragma once

#include <cstdint>
#include <string>

#include "orvane/runtime/error.hpp"

namespace orvane {

// A kind lets a caller tell failures apart without reading the message text. Each one is set by
// exactly one factory of SourceManagerError, so a new kind needs a factory there too.
enum class SourceManagerErrorKind {
  ParseConfigFailed,
  StartNetworkSourceFailed,
  StartFileSourceFailed,
  SourceError,
  NetworkSourceError,
  PcapSourceError,
  SourceHandleNotFound,
  SourceLabelNotFound,
  SourcePathNotFound,
  SendMessageError,
  ReceiveMessageError,
  InvalidConfigError,
};

// The static factories pair a kind with its wording in one place. They return brace lists, which
// compile only while the inherited KindError constructors they select are not explicit.
class SourceManagerError final : public KindError<SourceManagerErrorKind> {
 public:
  using KindError::KindError;
  using Kind = SourceManagerErrorKind;
  // The underlying error is moved in beside the text, so the cause travels with the kind.
  static SourceManagerError parse_config_failed(BoxedError e) {
    return {Kind::ParseConfigFailed, "could not parse the config", std::move(e)};
  }
  static SourceManagerError start_network_source_failed(BoxedError e) {
    return {Kind::StartNetworkSourceFailed, "could not start network source", std::move(e)};
  }
  static SourceManagerError start_file_source_failed(BoxedError e) {
    return {Kind::StartFileSourceFailed, "could not start file source", std::move(e)};
  }
  // The Transparent tag stands where other factories pass a text: this kind adds no wording to the
  // boxed error, only its classification.
  static SourceManagerError source_error(BoxedError e) { return {Kind::SourceError, Transparent{}, std::move(e)}; }
  static SourceManagerError network_source_error(BoxedError e) {
    return {Kind::NetworkSourceError, Transparent{}, std::move(e)};
  }
  static SourceManagerError pcap_source_error(BoxedError e) {
    return {Kind::PcapSourceError, Transparent{}, std::move(e)};
  }
  // A failed look-up has no underlying error, so the key goes into the text: handle 7 gives "could
  // not find a source with handle 7".
  static SourceManagerError source_handle_not_found(std::uint64_t handle) {
    return {Kind::SourceHandleNotFound, "could not find a source with handle " + std::to_string(handle)};
  }
  static SourceManagerError source_label_not_found(const std::string& label) {
    return {Kind::SourceLabelNotFound, "could not find a source with label " + label};
  }
  static SourceManagerError source_path_not_found(const std::string& path) {
    return {Kind::SourcePathNotFound, "could not find a source with path " + path};
  }
  static SourceManagerError send_message(BoxedError e) {
    return {Kind::SendMessageError, "could not send message", std::move(e)};
  }
  static SourceManagerError receive_message(BoxedError e) {
    return {Kind::ReceiveMessageError, "could not receive message", std::move(e)};
  }
  static SourceManagerError invalid_config(std::string) { return {Kind::InvalidConfigError, "Invalid source configuration"}; }
};

}  // namespace orvane
