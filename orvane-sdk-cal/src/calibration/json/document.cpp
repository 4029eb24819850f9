#include "document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <istream>
#include <nlohmann/json.hpp>
#include <streambuf>

namespace orvane::calibration::json {

namespace {

// Reads the text in place and tells how far the parser has read, which gives
// the positions of values and of faults found after parsing.
class TextBuffer final : public std::streambuf {
 public:
  explicit TextBuffer(std::string_view text) {
    char* begin = const_cast<char*>(text.data());  // read only: never written through
    setg(begin, begin, begin + text.size());
  }
  std::size_t consumed() const noexcept { return static_cast<std::size_t>(gptr() - eback()); }
};

std::string_view strip_exception_id(std::string_view what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  if (!what.empty() && what.front() == '[') {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return what;
}

}  // namespace

// Builds the flat tree from the parser's events. Children of an open container
// wait on a scratch stack and move into the tree when the container closes.
class Document::Builder {
 public:
  using json = nlohmann::json;

  Builder(Document& doc, const TextBuffer& buffer) : doc_(doc), buffer_(buffer) {}

  bool null() { return leaf(Node{}); }
  bool boolean(bool value) {
    Node n;
    n.kind = Kind::Boolean;
    n.boolean = value;
    return leaf(n);
  }
  bool number_integer(json::number_integer_t value) {
    Node n;
    n.kind = Kind::Integer;
    n.integer = value;
    return number(n);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Node n;
    n.kind = Kind::Unsigned;
    n.unsigned_integer = value;
    return number(n);
  }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) {
    // The lexer turns numbers beyond the double range into infinities.
    if (!std::isfinite(value)) {
      error_ = "number out of range at " + doc_.position(buffer_.consumed());
      return false;
    }
    Node n;
    n.kind = Kind::Float;
    n.real = value;
    return number(n);
  }
  bool string(json::string_t& value) {
    Node n;
    n.kind = Kind::String;
    n.string_offset = static_cast<std::uint32_t>(doc_.pool_.size());
    n.count = static_cast<std::uint32_t>(value.size());
    doc_.pool_ += value;
    return leaf(n);
  }
  bool binary(json::binary_t& /*value*/) { return false; }  // not produced by the JSON lexer
  bool start_object(std::size_t /*elements*/) { return open(); }
  bool key(json::string_t& value) {
    Frame& f = frames_.back();
    f.pending_key_offset = static_cast<std::uint32_t>(doc_.pool_.size());
    f.pending_key_length = static_cast<std::uint32_t>(value.size());
    doc_.pool_ += value;
    return true;
  }
  bool end_object() { return close(Kind::Object); }
  bool start_array(std::size_t /*elements*/) { return open(); }
  bool end_array() { return close(Kind::Array); }
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const json::exception& ex) {
    error_ = std::string(strip_exception_id(ex.what()));
    // Syntax errors name their place; range errors (number overflow) do not.
    if (error_.find(" line ") == std::string::npos) error_ += " at " + doc_.position(position);
    return false;
  }

  bool finish() {
    if (!has_root_) return false;
    doc_.nodes_.push_back(root_);
    return true;
  }
  const std::string& error() const noexcept { return error_; }

 private:
  struct Frame {
    std::size_t begin;  // first child on the scratch stack
    std::uint32_t key_offset;
    std::uint32_t key_length;
    std::uint32_t pending_key_offset;
    std::uint32_t pending_key_length;
  };

  void name(Node& n) const {
    if (!frames_.empty()) {
      n.key_offset = frames_.back().pending_key_offset;
      n.key_length = frames_.back().pending_key_length;
    }
  }

  bool leaf(Node n) {
    n.end = static_cast<std::uint32_t>(buffer_.consumed());
    name(n);
    return place(n);
  }

  // The lexer reads one character past a number to see where it ends; a
  // number's own last character is always a digit.
  bool number(Node n) {
    std::size_t end = buffer_.consumed();
    if (end > 0 && (doc_.text_[end - 1] < '0' || doc_.text_[end - 1] > '9')) --end;
    n.end = static_cast<std::uint32_t>(end);
    name(n);
    return place(n);
  }

  bool place(const Node& n) {
    if (frames_.empty()) {
      root_ = n;
      has_root_ = true;
    } else {
      scratch_.push_back(n);
    }
    return true;
  }

  bool open() {
    Node named;
    name(named);
    frames_.push_back(Frame{scratch_.size(), named.key_offset, named.key_length, 0, 0});
    return true;
  }

  bool close(Kind kind) {
    const Frame f = frames_.back();
    frames_.pop_back();
    Node n;
    n.kind = kind;
    n.first = static_cast<std::uint32_t>(doc_.nodes_.size());
    n.count = static_cast<std::uint32_t>(scratch_.size() - f.begin);
    n.end = static_cast<std::uint32_t>(buffer_.consumed());
    n.key_offset = f.key_offset;
    n.key_length = f.key_length;
    doc_.nodes_.insert(doc_.nodes_.end(), scratch_.begin() + static_cast<std::ptrdiff_t>(f.begin), scratch_.end());
    scratch_.resize(f.begin);
    return place(n);
  }

  Document& doc_;
  const TextBuffer& buffer_;
  std::vector<Frame> frames_;
  std::vector<Node> scratch_;
  Node root_;
  bool has_root_ = false;
  std::string error_;
};

Result<Document, std::string> Document::parse(std::string_view text) {
  // Offsets are 32-bit; a calibration file is a few megabytes.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return err(std::string("text is too long"));
  // The parser would skip a byte-order mark silently; the files must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return err(std::string("byte-order mark is not allowed at line 1 column 1"));
  }
  Document doc;
  doc.text_ = text;
  TextBuffer buffer(text);
  std::istream stream(&buffer);
  Builder builder(doc, buffer);
  const bool ok = nlohmann::json::sax_parse(stream, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || !builder.finish()) {
    return err(builder.error().empty() ? std::string("invalid JSON text") : builder.error());
  }
  return doc;
}

std::string Document::position(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

void Reader::fail(const Node& at, std::string_view what) const {
  throw Fault{std::string(what) + " at " + doc_.position(at.end)};
}

void Reader::invalid_type(const Node& node, std::string_view expected) const {
  fail(node, "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

double Reader::real(const Node& node) const { return real(node, "f64"); }

double Reader::real(const Node& node, std::string_view expected) const {
  switch (node.kind) {
    case Kind::Float: return node.real;
    case Kind::Integer: return static_cast<double>(node.integer);
    case Kind::Unsigned: return static_cast<double>(node.unsigned_integer);
    default: invalid_type(node, expected);
  }
}

float Reader::real32(const Node& node) const {
  const double value = real(node, "f32");
  // Halfway between the largest float and 2^128: from there on the nearest
  // float is an infinity, a value out of the type's range.
  constexpr double overflow = 0x1.ffffffp127;
  constexpr double largest = std::numeric_limits<float>::max();
  if (!(std::abs(value) < overflow)) fail(node, "invalid value: " + describe(node) + ", expected f32");
  // Converting a value beyond the largest float is undefined; it rounds to it.
  if (std::abs(value) > largest) return static_cast<float>(std::copysign(largest, value));
  return static_cast<float>(value);
}

std::string Reader::string(const Node& node) const {
  if (node.kind != Kind::String) invalid_type(node, "a string");
  return std::string(doc_.string(node));
}

std::span<const Node> Reader::array(const Node& node, std::string_view expected) const {
  if (node.kind != Kind::Array) invalid_type(node, expected);
  return doc_.children(node);
}

std::span<const Node> Reader::fixed_array(const Node& node, std::size_t length) const {
  if (node.kind == Kind::Array && node.count == length) return doc_.children(node);
  const std::string expected = "an array of length " + std::to_string(length);
  const auto elements = array(node, expected);
  fail(node, "invalid length " + std::to_string(elements.size()) + ", expected " + expected);
}

std::string Reader::describe(const Node& node) const {
  switch (node.kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return node.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Integer: return "integer `" + std::to_string(node.integer) + "`";
    case Kind::Unsigned: return "integer `" + std::to_string(node.unsigned_integer) + "`";
    case Kind::Float: {
      char text[32];
      const auto r = std::to_chars(text, text + sizeof text, node.real);
      return "floating point `" + std::string(text, r.ptr) + "`";
    }
    case Kind::String: return "string \"" + std::string(doc_.string(node)) + "\"";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

}  // namespace orvane::calibration::json
