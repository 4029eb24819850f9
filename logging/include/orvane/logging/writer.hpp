// Where written lines go. The default is stderr.
#pragma once

namespace orvane::log {

/// Lines go to stderr, one flushed write per line.
void set_writer_stderr();

/// Lines are dropped (capture sinks still see them); for tests and benchmarks.
void set_writer_none();

/// Waits until every line written so far has reached the writer's output.
void flush();

}  // namespace orvane::log
