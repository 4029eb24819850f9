/*
 * Builds the texts and cause chains of the packet and parser errors. An error that merely wraps
 * another is transparent: it gives the inner error's message as its own and then continues with
 * the inner error's cause, so a printed chain doesn't repeat a line. A decompression failure in a
 * parser error instead has its own message and gives the LZ4 detail as its cause. The kind decides
 * which stored member is meaningful, so each factory sets both together.
 */
#include <orvane/packet/error.hpp>

#include <stdexcept>

namespace orvane::packet {

PacketError::PacketError(Kind kind) : kind_(kind) {
  // This constructor stores no inner error, which message() and cause() dereference for Custom.
  if (kind == Kind::Custom) throw std::logic_error("PacketError::Custom needs the error it wraps");
}

PacketError PacketError::custom(BoxedError inner) {
  // Rejected here because cause() is noexcept and dereferences the pointer unchecked.
  if (!inner) throw std::logic_error("PacketError::Custom needs the error it wraps");
  return PacketError(Kind::Custom, std::move(inner));
}

std::string_view PacketError::name() const noexcept {
  switch (kind_) {
    case Kind::InvalidHeaderLength: return "InvalidHeaderLength";
    case Kind::UnexpectedSignature: return "UnexpectedSignature";
    case Kind::UnexpectedHeaderVersion: return "UnexpectedHeaderVersion";
    case Kind::UnexpectedPointVersion: return "UnexpectedPointVersion";
    case Kind::UnexpectedPointSize: return "UnexpectedPointSize";
    case Kind::InvalidPayloadLength: return "InvalidPayloadLength";
    case Kind::DecompressionError: return "DecompressionError";
    case Kind::Custom: return "Custom";
  }
  // Reached only if the kind holds none of the listed values.
  return "Custom";
}

std::string PacketError::message() const {
  switch (kind_) {
    case Kind::InvalidHeaderLength: return "packet is not long enough for the expected header";
    case Kind::UnexpectedSignature: return "packet signature is not expected";
    case Kind::UnexpectedHeaderVersion: return "packet header version is not expected";
    case Kind::UnexpectedPointVersion: return "point version is not expected";
    case Kind::UnexpectedPointSize: return "point size is not expected";
    case Kind::InvalidPayloadLength: return "payload is not long enough for the expected point count";
    case Kind::DecompressionError: return "could not decompress HLZ4 packet";
    case Kind::Custom: return inner_->message();
  }
  return {};
}

const Error* PacketError::cause() const noexcept {
  // The inner error itself is skipped, since message() has already given its text.
  return kind_ == Kind::Custom ? inner_->cause() : nullptr;
}

std::string Lz4Error::message() const {
  // Code 0 stands for an empty block: decompress_hlz4 passes it without calling the decoder. It
  // also passes -1 itself for a block longer than an int can count, so a -1 in the text below need
  // not come from LZ4.
  if (code_ == 0) return "the LZ4 block is empty";
  return "the LZ4 block is malformed or decodes to more than " + std::to_string(capacity_) +
         " bytes (decoder result " + std::to_string(code_) + ")";
}

ParserError::ParserError(PacketError error) : kind_(Kind::PacketError) {
  inner_ = box_error(std::move(error));
}

ParserError ParserError::missing_packet() { return ParserError(Kind::MissingPacket); }

ParserError ParserError::decompression(Lz4Error error) {
  ParserError e(Kind::DecompressionError);
  e.inner_ = box_error(std::move(error));
  return e;
}

ParserError ParserError::file(std::error_code error) {
  ParserError e(Kind::FileError);
  e.io_ = error;
  return e;
}

ParserError ParserError::unrecognized_parser(std::string name) {
  ParserError e(Kind::UnrecognizedParser);
  e.text_ = std::move(name);
  return e;
}

std::string_view ParserError::name() const noexcept {
  switch (kind_) {
    case Kind::PacketError: return "PacketError";
    case Kind::MissingPacket: return "MissingPacket";
    case Kind::DecompressionError: return "DecompressionError";
    case Kind::FileError: return "FileError";
    case Kind::UnrecognizedParser: return "UnrecognizedParser";
  }
  return "PacketError";
}

const PacketError* ParserError::packet_error() const noexcept {
  // The cast is sound because only the constructor from a PacketError sets this kind, and it boxes
  // exactly that type. A DecompressionError also fills inner_, but with an Lz4Error, hence the
  // test of the kind.
  return kind_ == Kind::PacketError ? static_cast<const PacketError*>(inner_.get()) : nullptr;
}

std::string ParserError::message() const {
  switch (kind_) {
    case Kind::PacketError: return inner_->message();
    case Kind::MissingPacket: return "missing packet";
    case Kind::DecompressionError: return "lz4 decompression failed";
    case Kind::FileError: return io_.message();
    case Kind::UnrecognizedParser: return "unrecognized parser: " + text_;
  }
  return {};
}

const Error* ParserError::cause() const noexcept {
  switch (kind_) {
    case Kind::PacketError: return inner_->cause();
    case Kind::DecompressionError: return inner_.get();
    // A file error's code is already in its message, and the other kinds wrap nothing.
    default: return nullptr;
  }
}

}  // namespace orvane::packet
