/*
 * Builds the errors of capture reading and renders them as a message for people or as a nested
 * debug form. The factories pair a kind with a text and, where there is one, a boxed cause or a
 * detail string. The debug form picks its layout by kind and gets the cause back through a
 * dynamic_cast, so the type a factory boxes and the type expected for its kind must stay in step.
 */
#include "orvane/source/pcap/file_reader_error.hpp"

#include <memory>

#include "orvane/logging/record.hpp"

namespace orvane {

namespace {

// Renders the cause in one of three forms: "None" for a null pointer, Custom with the message when
// the error code is zero, and Os with the number and its system description otherwise. Code 2, for
// example, starts with "Os { code: 2, message: ".
std::string io_debug(const IoError* e) {
  if (e == nullptr) return "None";
  if (!e->code()) return "Custom { error: " + log::debug_quoted(e->message()) + " }";
  return "Os { code: " + std::to_string(e->code().value()) +
         ", message: " + log::debug_quoted(os_error_description(e->code())) + " }";
}

// Gives the debug spelling; layer_text has the wording for people. A new layer needs a case in
// both, or it falls through to the IPv4 packet text.
std::string_view layer_name(FrameLengthError::Layer layer) {
  switch (layer) {
    case FrameLengthError::Layer::Ethernet2Header: return "Ethernet2Header";
    case FrameLengthError::Layer::VlanHeader: return "VlanHeader";
    case FrameLengthError::Layer::Ipv4Header: return "Ipv4Header";
    case FrameLengthError::Layer::Ipv4Packet: return "Ipv4Packet";
    case FrameLengthError::Layer::UdpHeader: return "UdpHeader";
  }
  // Reached only by a value outside the cases above; the function must still return something.
  return "Ipv4Packet";
}

std::string_view layer_text(FrameLengthError::Layer layer) {
  switch (layer) {
    case FrameLengthError::Layer::Ethernet2Header: return "Ethernet II header";
    case FrameLengthError::Layer::VlanHeader: return "VLAN header";
    case FrameLengthError::Layer::Ipv4Header: return "IPv4 header";
    case FrameLengthError::Layer::Ipv4Packet: return "IPv4 packet";
    case FrameLengthError::Layer::UdpHeader: return "UDP header";
  }
  return "IPv4 packet";
}

// The debug spellings differ from the enumerators for two sources: UdpLength, for one, prints as
// "UdpHeaderLen". Don't derive one from the other.
std::string_view source_name(FrameLengthError::LengthSource source) {
  switch (source) {
    case FrameLengthError::LengthSource::Slice: return "Slice";
    case FrameLengthError::LengthSource::Ipv4TotalLength: return "Ipv4HeaderTotalLen";
    case FrameLengthError::LengthSource::UdpLength: return "UdpHeaderLen";
  }
  return "Slice";
}

std::string_view source_text(FrameLengthError::LengthSource source) {
  switch (source) {
    case FrameLengthError::LengthSource::Slice: return "the bytes present";
    case FrameLengthError::LengthSource::Ipv4TotalLength: return "the IPv4 total-length field";
    case FrameLengthError::LengthSource::UdpLength: return "the UDP length field";
  }
  return "the bytes present";
}

}  // namespace

// With layer UdpHeader, length 5 from Slice, 8 required and offset 34, this reads "UDP header: the
// length 5 given by the bytes present is below the required 8 bytes (layer starting at offset
// 34)".
std::string FrameLengthError::message() const {
  return std::string(layer_text(layer_)) + ": the length " + std::to_string(len_) + " given by " +
         std::string(source_text(len_source_)) + " is below the required " + std::to_string(required_len_) +
         " bytes (layer starting at offset " + std::to_string(layer_start_offset_) + ")";
}

std::string FrameLengthError::debug() const {
  return "LenError { required_len: " + std::to_string(required_len_) + ", len: " + std::to_string(len_) +
         ", len_source: " + std::string(source_name(len_source_)) + ", layer: " + std::string(layer_name(layer_)) +
         ", layer_start_offset: " + std::to_string(layer_start_offset_) + " }";
}

FileReaderError FileReaderError::open_file_failed(std::string path, IoError source) {
  // The text is built in its own statement because path is moved in the call below, where the
  // order of evaluating arguments is not fixed.
  std::string message = "could not open data file " + path;
  return FileReaderError(FileReaderErrorKind::OpenFileFailed, std::move(message), box_error(std::move(source)),
                         std::move(path));
}

FileReaderError FileReaderError::io(IoError e) {
  return FileReaderError(FileReaderErrorKind::IoError, "could not read data file", box_error(std::move(e)));
}

FileReaderError FileReaderError::seek(IoError e) {
  // Transparent takes the place of a text, so no wording is added here to that of the boxed cause,
  // unlike io and index.
  return FileReaderError(FileReaderErrorKind::SeekError, Transparent{}, box_error(std::move(e)));
}

FileReaderError FileReaderError::endianness_not_supported() {
  return FileReaderError(FileReaderErrorKind::EndiannessNotSupported, "endianness is not supported");
}

FileReaderError FileReaderError::invalid_field(std::string field) {
  std::string message = "invalid field value: " + field;
  // There is no cause, so nullptr fills its place and the field goes in as the detail that debug()
  // quotes.
  return FileReaderError(FileReaderErrorKind::InvalidField, std::move(message), nullptr, std::move(field));
}

// Boxes a FrameLengthError rather than an IoError, so io_error() yields null for this kind.
FileReaderError FileReaderError::frame_read(FrameLengthError e) {
  return FileReaderError(FileReaderErrorKind::FrameReadError, "could not parse the packet header",
                         box_error(std::move(e)));
}

FileReaderError FileReaderError::index(IoError e) {
  return FileReaderError(FileReaderErrorKind::IndexError, "could not index the data file", box_error(std::move(e)));
}

FileReaderError FileReaderError::invalid_record_size() {
  return FileReaderError(FileReaderErrorKind::InvalidRecordSize, "invalid record size");
}

FileReaderError FileReaderError::timestamp_not_found() {
  return FileReaderError(FileReaderErrorKind::TimestampNotFound, "could not find the specified timestamp");
}

// The returned view points at a string literal and stays valid after the error is gone.
std::string_view FileReaderError::name() const noexcept {
  switch (kind()) {
    case FileReaderErrorKind::OpenFileFailed: return "OpenFileFailed";
    case FileReaderErrorKind::IoError: return "IoError";
    case FileReaderErrorKind::SeekError: return "SeekError";
    case FileReaderErrorKind::EndiannessNotSupported: return "EndiannessNotSupported";
    case FileReaderErrorKind::InvalidField: return "InvalidField";
    case FileReaderErrorKind::FrameReadError: return "FrameReadError";
    case FileReaderErrorKind::IndexError: return "IndexError";
    case FileReaderErrorKind::InvalidRecordSize: return "InvalidRecordSize";
    case FileReaderErrorKind::TimestampNotFound: return "TimestampNotFound";
  }
  return "IoError";
}

// Null when there is no cause or the cause has another type. The pointer is borrowed from the
// boxed error and must not outlive it.
const IoError* FileReaderError::io_error() const noexcept { return dynamic_cast<const IoError*>(inner().get()); }

std::string FileReaderError::debug() const {
  std::string n(name());
  switch (kind()) {
    case FileReaderErrorKind::OpenFileFailed:
      // The only kind that prints named fields, as it carries both a path and a cause.
      return n + " { path: " + log::debug_quoted(detail_) + ", source: " + io_debug(io_error()) + " }";
    case FileReaderErrorKind::IoError:
    case FileReaderErrorKind::SeekError:
    case FileReaderErrorKind::IndexError:
      // These three kinds differ only in the name in front; the cause sits in parentheses.
      return n + "(" + io_debug(io_error()) + ")";
    case FileReaderErrorKind::InvalidField:
      return n + "(" + log::debug_quoted(detail_) + ")";
    case FileReaderErrorKind::FrameReadError: {
      const auto* frame = dynamic_cast<const FrameLengthError*>(inner().get());
      // A missing or differently typed cause prints as "None" instead of being dereferenced.
      return n + "(" + (frame ? frame->debug() : std::string("None")) + ")";
    }
    // These kinds carry neither cause nor detail, so the name is the whole output.
    case FileReaderErrorKind::EndiannessNotSupported:
    case FileReaderErrorKind::InvalidRecordSize:
    case FileReaderErrorKind::TimestampNotFound:
      return n;
  }
  return n;
}

}  // namespace orvane
