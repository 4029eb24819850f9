// Parsing and matching of filter texts.
#include "directives.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace orvane::log::detail {
namespace {

// The result is a view into the same characters, so it lives no longer than the text passed in.
std::string_view trim(std::string_view s) {
  // std::isspace is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Lower-cases a copy and looks it up in the table, so "WARN" and "Warning" both give 2. Empty or
// unknown text, digits included, gives nothing.
std::optional<std::uint8_t> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Name {
    std::string_view name;
    std::uint8_t level;
  };
  // There is no level above Error, so "critical" is another name for it.
  static constexpr Name kNames[] = {
      {"off", kOff},
      {"critical", static_cast<std::uint8_t>(Level::Error)},
      {"error", static_cast<std::uint8_t>(Level::Error)},
      {"err", static_cast<std::uint8_t>(Level::Error)},
      {"warning", static_cast<std::uint8_t>(Level::Warn)},
      {"warn", static_cast<std::uint8_t>(Level::Warn)},
      {"info", static_cast<std::uint8_t>(Level::Info)},
      {"debug", static_cast<std::uint8_t>(Level::Debug)},
      {"trace", static_cast<std::uint8_t>(Level::Trace)},
  };
  for (const auto& n : kNames) {
    if (lower == n.name) return n.level;
  }
  return std::nullopt;
}

// "actor" covers "actor" and "actor::context", not "actors".
bool covers(std::string_view rule, std::string_view target) {
  if (!target.starts_with(rule)) return false;
  const auto rest = target.substr(rule.size());
  return rest.empty() || rest.starts_with("::");
}

// One directive: a bare level (empty target) or `target=level`; nothing
// when it is malformed.
struct Directive {
  // Points into the filter text; parse copies it into a string before keeping it.
  std::string_view target;
  std::uint8_t level;
};

// Splits at the first '=', so "a=b=info" is malformed because "b=info" is no level. A bare level
// needs no trimming here, as for_each_item has already done it.
std::optional<Directive> parse_directive(std::string_view item) {
  const auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(item)) return Directive{{}, *level};
    return std::nullopt;
  }
  const auto target = trim(item.substr(0, eq));
  const auto level = parse_level(trim(item.substr(eq + 1)));
  // An empty target marks a bare level, so "=info" must be refused here or it would change the
  // default.
  if (target.empty() || !level) return std::nullopt;
  return Directive{target, *level};
}

// Calls `each(item)` for every non-empty comma-separated item.
template <class F>
void for_each_item(std::string_view text, F each) {
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = trim(text.substr(0, comma));
    // Without a comma the item was the whole rest, and emptying the text ends the loop. Blank
    // items are skipped, so "info,,a=debug" yields two.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (!item.empty()) each(item);
  }
}

}  // namespace

std::optional<std::string> Directives::check(std::string_view text) {
  std::optional<std::string> error;
  for_each_item(text, [&error](std::string_view item) {
    // Items after the first malformed one are still visited, but they cannot replace its error.
    if (!error && !parse_directive(item)) error = "invalid filter directive: " + std::string(item);
  });
  return error;
}

Directives Directives::parse(std::string_view text) {
  Directives d;
  for_each_item(text, [&d](std::string_view item) {
    const auto directive = parse_directive(item);
    if (!directive) return;
    if (directive->target.empty()) {
      // With several bare levels the last one wins.
      d.default_level_ = directive->level;
      return;
    }
    const auto target = directive->target;
    const auto level = directive->level;
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(d.rules_.begin(), d.rules_.end(), [&](const Rule& r) { return r.target == target; });
    if (same != d.rules_.end()) {
      same->level = level;
    } else {
      d.rules_.push_back(Rule{std::string(target), level});
    }
  });
  // With "a=warn,a::b=trace" the rule for a::b comes first, so a::b::c gets trace and a::c gets
  // warn. Equal lengths cannot conflict: two different targets of the same length never cover the
  // same target.
  std::stable_sort(d.rules_.begin(), d.rules_.end(),
                   [](const Rule& a, const Rule& b) { return a.target.size() > b.target.size(); });
  return d;
}

// The matching rule replaces the default and can also lower it: under "info,net=off" the limit for
// net::x is 0, which refuses even Error (1).
bool Directives::admits(Level level, std::string_view target) const noexcept {
  auto limit = default_level_;
  for (const auto& rule : rules_) {
    if (covers(rule.target, target)) {
      limit = rule.level;
      break;
    }
  }
  return static_cast<std::uint8_t>(level) <= limit;
}

// The default counts too: "off,a=debug" gives 4 and "info,a=off" gives 3. A result that was too
// low would make a quick check against it reject lines that admits lets through.
std::uint8_t Directives::max_level() const noexcept {
  auto max = default_level_;
  for (const auto& rule : rules_) max = std::max(max, rule.level);
  return max;
}

}  // namespace orvane::log::detail
