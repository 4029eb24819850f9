/*
 * Builds the two error families of sensor configuration, one factory per failure, each giving an
 * error two texts: a readable message, and a debugging form that shows the variant name with its
 * values. A factory passes the message and any cause to the constructor and then fills `debug_` on
 * the result before returning it. Causes are moved into the new error, so their text must be
 * captured before that move. Errors nest: a network failure can become the cause of a
 * configuration error, and its debugging form then appears inside the outer one.
 */
#include <orvane/sensor_config/config/error.hpp>

#include <utility>

#include <orvane/logging/record.hpp>

namespace orvane::sensor_config {

namespace {

// The debugging form of a held error: its own where it has one, else its
// message in quotes.
std::string debug_of(const BoxedError& e) {
  // A null box is printed as None, so factories that take a boxed cause can render it unchecked;
  // without this test the fallback below would dereference null.
  if (!e) return "None";
  // The dynamic type decides the rendering, because the box only exposes the base class. The
  // nested text was stored when the inner error was made, so nothing is rebuilt here and deeper
  // levels come along unchanged.
  if (const auto* s = dynamic_cast<const SensorConfigError*>(e.get())) return s->debug();
  if (const auto* n = dynamic_cast<const NetworkHandlerError*>(e.get())) return n->debug();
  // Reached by an error of any other type, whose message is quoted so that its end stays
  // recognisable inside the enclosing parentheses.
  return log::debug_quoted(e->message());
}

}  // namespace

// ---- NetworkHandlerError ---------------------------------------------------

NetworkHandlerError NetworkHandlerError::open_socket_failed(IoError e) {
  // Must run before the constructor call: `box_error(std::move(e))` gives the I/O error away, and
  // its message could no longer be relied on. The send and receive factories below follow the same
  // order.
  auto debug = "OpenSocketFailed(" + log::debug_quoted(e.message()) + ")";
  NetworkHandlerError out(Kind::OpenSocketFailed, "could not open the socket", box_error(std::move(e)));
  // The constructor takes no debugging text, so a factory that omits this assignment returns an
  // error without its variant form.
  out.debug_ = std::move(debug);
  return out;
}

NetworkHandlerError NetworkHandlerError::send_error(IoError e) {
  auto debug = "SendError(" + log::debug_quoted(e.message()) + ")";
  NetworkHandlerError out(Kind::SendError, "could not send packet with the socket", box_error(std::move(e)));
  out.debug_ = std::move(debug);
  return out;
}

NetworkHandlerError NetworkHandlerError::recv_error(IoError e) {
  auto debug = "RecvError(" + log::debug_quoted(e.message()) + ")";
  NetworkHandlerError out(Kind::RecvError, "could not receive packet with the socket", box_error(std::move(e)));
  out.debug_ = std::move(debug);
  return out;
}

NetworkHandlerError NetworkHandlerError::mismatched_serial_number(std::uint32_t serial) {
  NetworkHandlerError out(Kind::MismatchedSerialNumber, "the serial number " + std::to_string(serial) +
                                                            " in the response does not match the serial number in "
                                                            "the command");
  // Serial 7 gives "MismatchedSerialNumber(7)"; numbers go in unquoted, unlike strings.
  out.debug_ = "MismatchedSerialNumber(" + std::to_string(serial) + ")";
  return out;
}

NetworkHandlerError NetworkHandlerError::mismatched_sequence_id(std::uint32_t id) {
  NetworkHandlerError out(Kind::MismatchedSequenceId, "the sequence id " + std::to_string(id) +
                                                          " in the response does not match the sequence id in the "
                                                          "command");
  out.debug_ = "MismatchedSequenceId(" + std::to_string(id) + ")";
  return out;
}

NetworkHandlerError NetworkHandlerError::parse_response_failed(BoxedError e) {
  // Rendered while `e` still holds the cause; after the move below, `debug_of` could no longer
  // describe it. With a null cause the result is "ParseResponseFailed(None)".
  auto debug = "ParseResponseFailed(" + debug_of(e) + ")";
  NetworkHandlerError out(Kind::ParseResponseFailed, "could not parse the response", std::move(e));
  out.debug_ = std::move(debug);
  return out;
}

NetworkHandlerError NetworkHandlerError::command_exec_error(BoxedError e) {
  auto debug = "CommandExecError(" + debug_of(e) + ")";
  NetworkHandlerError out(Kind::CommandExecError, "the sensor could not execute the command", std::move(e));
  out.debug_ = std::move(debug);
  return out;
}

NetworkHandlerError NetworkHandlerError::missing_payload(std::string command) {
  NetworkHandlerError out(Kind::MissingPayload, "the response of the " + command + " command should contain a payload");
  // `command` is still intact here because the message was concatenated from a copy of its
  // characters.
  out.debug_ = "MissingPayload(" + log::debug_quoted(command) + ")";
  return out;
}

// Both parameters have the same type, so swapped arguments compile silently. Received comes first
// in the message and in the debugging form: 4 and 8 give "the length 4 of the response is not the
// requested length 8" and "MismatchedPayloadSize(4, 8)".
NetworkHandlerError NetworkHandlerError::mismatched_payload_size(std::uint64_t received, std::uint64_t requested) {
  NetworkHandlerError out(Kind::MismatchedPayloadSize, "the length " + std::to_string(received) +
                                                           " of the response is not the requested length " +
                                                           std::to_string(requested));
  out.debug_ = "MismatchedPayloadSize(" + std::to_string(received) + ", " + std::to_string(requested) + ")";
  return out;
}

NetworkHandlerError NetworkHandlerError::mismatched_segment_count(std::uint64_t received, std::uint64_t requested) {
  NetworkHandlerError out(Kind::MismatchedSegmentCount,
                          "the segment count " + std::to_string(received) +
                              " in the response does not match the requested segment count " +
                              std::to_string(requested));
  // Keeps the order received, then requested, as in the payload size error.
  out.debug_ = "MismatchedSegmentCount(" + std::to_string(received) + ", " + std::to_string(requested) + ")";
  return out;
}

NetworkHandlerError NetworkHandlerError::unsupported_command(std::uint16_t command_type) {
  NetworkHandlerError out(Kind::UnsupportedCommand, "the command type " + std::to_string(command_type) +
                                                        " is not supported since it requires a payload");
  out.debug_ = "UnsupportedCommand(" + std::to_string(command_type) + ")";
  return out;
}

NetworkHandlerError NetworkHandlerError::custom_error(BoxedError e) {
  auto debug = "CustomError(" + debug_of(e) + ")";
  // Passes `Transparent{}` where other factories pass a text, so this variant adds no wording of
  // its own and the boxed cause is all it carries. The variant name still shows in the debugging
  // form.
  NetworkHandlerError out(Kind::CustomError, Transparent{}, std::move(e));
  out.debug_ = std::move(debug);
  return out;
}

// ---- SensorConfigError -----------------------------------------------------

SensorConfigError SensorConfigError::parse_config_def_failed(BoxedError e) {
  // The cause is rendered before it is moved into the result. A parser error outside the two
  // families here appears as its quoted message within "ParseConfigDefFailed(...)".
  auto debug = "ParseConfigDefFailed(" + debug_of(e) + ")";
  SensorConfigError out(Kind::ParseConfigDefFailed, Transparent{}, std::move(e));
  out.debug_ = std::move(debug);
  return out;
}

SensorConfigError SensorConfigError::network_handler_error(NetworkHandlerError e) {
  // The static type is known here, so the stored form is read directly without `debug_of`, and
  // before `e` is boxed. A serial mismatch for 7 becomes
  // "NetworkHandlerError(MismatchedSerialNumber(7))".
  auto debug = "NetworkHandlerError(" + e.debug() + ")";
  SensorConfigError out(Kind::NetworkHandlerError, Transparent{}, box_error(std::move(e)));
  out.debug_ = std::move(debug);
  return out;
}

SensorConfigError SensorConfigError::invalid_config(std::string name) {
  SensorConfigError out(Kind::InvalidConfig, "invalid config " + name);
  // Quoting applies to the debugging form only; the message shows the name bare.
  out.debug_ = "InvalidConfig(" + log::debug_quoted(name) + ")";
  return out;
}

SensorConfigError SensorConfigError::invalid_value(std::string label, std::string type_expected) {
  SensorConfigError out(Kind::InvalidValue, "the input value is not a valid " + type_expected +
                                                ", which is required by config " + label);
  // Variants with named fields print in braces with labels, those with positional values in
  // parentheses. The message names the expected type first, whereas this form starts with the
  // label.
  out.debug_ = "InvalidValue { label: " + log::debug_quoted(label) + ", type_expected: " + log::debug_quoted(type_expected) + " }";
  return out;
}

SensorConfigError SensorConfigError::invalid_string_value(std::string label, std::string type_expected,
                                                          BoxedError source) {
  // All three fields are rendered up front because `source` is moved into the error below. Its own
  // form is nested as the last field, or None when the box is null.
  auto debug = "InvalidStringValue { label: " + log::debug_quoted(label) + ", type_expected: " + log::debug_quoted(type_expected) +
               ", source: " + debug_of(source) + " }";
  SensorConfigError out(Kind::InvalidStringValue,
                        "the input string can not be converted to " + type_expected +
                            ", which is required by config " + label,
                        std::move(source));
  out.debug_ = std::move(debug);
  return out;
}

SensorConfigError SensorConfigError::invalid_bytes_length(std::string label, std::uint64_t length_expected) {
  SensorConfigError out(Kind::InvalidBytesLength, "the length of the input value is not " +
                                                      std::to_string(length_expected) +
                                                      ", which is required by config " + label);
  // The expected length is a number and stays unquoted beside the quoted label; the actual length
  // of the input is not recorded.
  out.debug_ = "InvalidBytesLength { label: " + log::debug_quoted(label) + ", length_expected: " +
               std::to_string(length_expected) + " }";
  return out;
}

SensorConfigError SensorConfigError::invalid_mask(std::string label) {
  SensorConfigError out(Kind::InvalidMask, "mask is not valid for config " + label);
  out.debug_ = "InvalidMask { label: " + log::debug_quoted(label) + " }";
  return out;
}

SensorConfigError SensorConfigError::use_cmd_on_cmi() {
  SensorConfigError out(Kind::UseCmdOnCmi, "CMD command is not supported by CMI config interface");
  // There is no value to show, so the debugging form is the bare variant name without parentheses.
  out.debug_ = "UseCmdOnCmi";
  return out;
}

SensorConfigError SensorConfigError::use_cmi_on_cmd() {
  SensorConfigError out(Kind::UseCmiOnCmd, "CMI command is not supported by CMD config interface");
  out.debug_ = "UseCmiOnCmd";
  return out;
}

}  // namespace orvane::sensor_config
