// SourceError: the one error in which both kinds of source reply to commands.
// It shows exactly what the error it carries shows.
#pragma once

#include "orvane/runtime/error.hpp"

namespace orvane {

enum class SourceErrorKind { Network, File, Custom };

class SourceError final : public KindError<SourceErrorKind> {
 public:
  using KindError::KindError;
  template <class E>
  static SourceError network(E e) {
    return SourceError(SourceErrorKind::Network, Transparent{}, box_error(std::move(e)));
  }
  template <class E>
  static SourceError file(E e) {
    return SourceError(SourceErrorKind::File, Transparent{}, box_error(std::move(e)));
  }
  static SourceError custom(BoxedError e) { return SourceError(SourceErrorKind::Custom, Transparent{}, std::move(e)); }
};

}  // namespace orvane
