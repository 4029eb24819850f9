// Hands each record to the current writer and to every attached tap.
#pragma once

#include <memory>

#include "orvane/logging/record.hpp"
#include "writer.hpp"

namespace orvane::log::detail {

/// Replaces the writer; null drops lines. Returns once no write to the old
/// writer is in progress.
void install_writer(std::shared_ptr<Writer> writer);

/// Replaces the writer only while `expected` is the one in use.
void replace_writer_if(const Writer* expected, std::shared_ptr<Writer> writer);

/// Taps see every record besides the writer (capture sinks).
void attach_tap(std::shared_ptr<Writer> tap);
/// Returns once no write to the tap is in progress.
void detach_tap(const Writer* tap);

void dispatch(const Record& record);
void flush_writer();

}  // namespace orvane::log::detail
