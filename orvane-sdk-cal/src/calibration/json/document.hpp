// A strict JSON reader for the calibration files. nlohmann/json parses the text
// (through its event interface) into a flat tree that keeps every member, in
// order, with its position; typed reading then checks duplicates, types, ranges
// and lengths record by record, as the file formats require.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/runtime/result.hpp"

namespace orvane::calibration::json {

enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint32_t key_offset = 0;  ///< member name in the string pool (object members only)
  std::uint32_t key_length = 0;
  std::uint32_t count = 0;  ///< elements, members, or the string's length
  std::uint32_t end = 0;    ///< byte offset just after the value
  union {
    std::int64_t integer;            ///< Integer: a negative integer, or the 0 of "-0"
    std::uint64_t unsigned_integer;  ///< Unsigned: a non-negative integer
    double real;                     ///< Float: a number with fraction or exponent
    std::uint32_t first;             ///< Array, Object: index of the first child
    std::uint32_t string_offset;     ///< String: start in the string pool
  };
};

class Document {
 public:
  /// Parses `text` as one JSON value with only white space around it; a
  /// byte-order mark is refused. The error is a description with its position.
  static Result<Document, std::string> parse(std::string_view text);

  const Node& root() const noexcept { return nodes_.back(); }
  std::span<const Node> children(const Node& node) const noexcept { return {nodes_.data() + node.first, node.count}; }
  std::string_view key(const Node& member) const noexcept { return {pool_.data() + member.key_offset, member.key_length}; }
  std::string_view string(const Node& node) const noexcept { return {pool_.data() + node.string_offset, node.count}; }
  /// "line L column C" of a byte offset.
  std::string position(std::size_t offset) const;

 private:
  class Builder;
  std::string_view text_;
  std::vector<Node> nodes_;  // children before their parents; the root last
  std::string pool_;
};

/// A fault found while reading typed values; caught by the file readers and
/// turned into their error value.
struct Fault {
  std::string message;
};

/// Typed access with the faults of a strict reader. Every failure throws Fault.
class Reader {
 public:
  explicit Reader(const Document& doc) : doc_(doc) {}

  const Document& document() const noexcept { return doc_; }

  [[noreturn]] void fail(const Node& at, std::string_view what) const;
  [[noreturn]] void invalid_type(const Node& node, std::string_view expected) const;

  /// An integer without fraction or exponent, in the range of `Int`.
  template <std::integral Int>
  Int integer(const Node& node, std::string_view expected) const {
    if (node.kind == Kind::Unsigned) {
      if (node.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        return static_cast<Int>(node.unsigned_integer);
      }
    } else if (node.kind == Kind::Integer) {
      if constexpr (std::is_signed_v<Int>) {
        if (node.integer >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
          return static_cast<Int>(node.integer);
        }
      } else {
        // "-0" reaches here as a signed zero: the value 0, in every range.
        if (node.integer == 0) return 0;
      }
    } else {
      invalid_type(node, expected);
    }
    fail(node, "invalid value: " + describe(node) + ", expected " + std::string(expected));
  }
  /// Any number, as a 64-bit float.
  double real(const Node& node) const;
  /// Any number whose nearest 32-bit float is finite, as that float.
  float real32(const Node& node) const;
  std::string string(const Node& node) const;
  /// An array of any length.
  std::span<const Node> array(const Node& node, std::string_view expected) const;
  /// An array of exactly `length` elements.
  std::span<const Node> fixed_array(const Node& node, std::size_t length) const;

  /// Reads an object member by member in text order: `on_field(index, value)`
  /// for each member named in `names`, other members skipped. A named member
  /// given twice fails, and so does a missing required one (the first in
  /// `names` order).
  template <std::size_t N, class OnField>
  void object(const Node& node, std::string_view type, const std::array<std::string_view, N>& names,
              std::uint64_t required, OnField&& on_field) const {
    static_assert(N <= 64);
    if (node.kind != Kind::Object) invalid_type(node, "struct " + std::string(type));
    std::uint64_t seen = 0;
    for (const Node& member : doc_.children(node)) {
      const std::string_view key = doc_.key(member);
      for (std::size_t i = 0; i < N; ++i) {
        if (names[i] != key) continue;
        const std::uint64_t bit = std::uint64_t{1} << i;
        if ((seen & bit) != 0) fail(member, "duplicate field `" + std::string(key) + "`");
        seen |= bit;
        on_field(i, member);
        break;
      }
    }
    const std::uint64_t missing = required & ~seen;
    if (missing != 0) {
      for (std::size_t i = 0; i < N; ++i) {
        if ((missing >> i) & 1U) fail(node, "missing field `" + std::string(names[i]) + "`");
      }
    }
  }

  /// True for a null value, which optional members treat as "not given".
  static bool is_null(const Node& node) noexcept { return node.kind == Kind::Null; }

 private:
  double real(const Node& node, std::string_view expected) const;
  std::string describe(const Node& node) const;

  const Document& doc_;
};

/// The mask of required members: every index except the listed optional ones.
template <std::size_t N>
constexpr std::uint64_t required_except(std::initializer_list<std::size_t> optional) {
  std::uint64_t mask = N == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << N) - 1;
  for (std::size_t i : optional) mask &= ~(std::uint64_t{1} << i);
  return mask;
}

}  // namespace orvane::calibration::json
