// The log file's writer thread and its bounded queue.
#include "orvane/logging/file_log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "dispatch.hpp"
#include "orvane/logging/record.hpp"
#include "spdlog_writer.hpp"
#include "writer.hpp"

namespace orvane::log {
namespace detail {

class FileWriter final : public Writer {
 public:
  explicit FileWriter(std::unique_ptr<LineSink> sink) : sink_(std::move(sink)) {
    thread_ = std::thread([this] { run(); });
  }

  ~FileWriter() override { stop(); }

  // Never waits for the writer thread: a full queue drops the line.
  void write(const Record& record) override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || queue_.size() >= FileLog::kQueueLines) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(record);
      ++queued_;
    }
    wake_.notify_one();
  }

  void flush() override {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return;
    const auto target = queued_;
    flush_wanted_ = std::max(flush_wanted_, target);
    wake_.notify_one();
    done_.wait(lock, [&] { return flushed_ >= target || finished_; });
  }

  /// Writes what is queued, flushes and ends the thread; later lines are dropped.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty() || stopping_ || flush_wanted_ > flushed_; });
      std::deque<Record> batch;
      batch.swap(queue_);
      const auto taken = queued_;
      const bool flush = flush_wanted_ > flushed_ || stopping_;
      const bool last = stopping_;
      lock.unlock();
      write_out(batch, flush);
      // Freed before the lock is taken again: a batch of thousands of lines
      // takes a while, and every thread that logs meanwhile would wait.
      batch = {};
      lock.lock();
      if (flush) flushed_ = taken;
      done_.notify_all();
      if (last && queue_.empty()) break;
    }
    finished_ = true;
    done_.notify_all();
  }

  // A line the disk refuses is lost; the writer keeps going.
  void write_out(const std::deque<Record>& batch, bool flush) {
    try {
      for (const auto& record : batch) sink_->write(format_file_line(record));
      if (flush) sink_->flush();
    } catch (const std::exception&) {
    }
  }

  std::unique_ptr<LineSink> sink_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Record> queue_;
  std::uint64_t queued_ = 0;       // lines accepted so far
  std::uint64_t flushed_ = 0;      // of those, lines flushed to the file
  std::uint64_t flush_wanted_ = 0;
  bool stopping_ = false;
  bool finished_ = false;
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace detail

FileLog::FileLog(std::shared_ptr<detail::FileWriter> writer) : writer_(std::move(writer)) {}

std::unique_ptr<FileLog> FileLog::open(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  // Created or emptied here, so the failed call's own error can be reported;
  // the sink then appends, which keeps every line even if someone else
  // shortens the file meanwhile.
  errno = 0;
#ifdef _WIN32
  // The wide-character open: a narrow name would be read in the ANSI code page.
  std::FILE* file = ::_wfopen(path.c_str(), L"wb");
#else
  std::FILE* file = std::fopen(path.c_str(), "wb");
#endif
  if (file == nullptr) {
    error = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    return nullptr;
  }
  std::fclose(file);
  try {
    auto writer = std::make_shared<detail::FileWriter>(detail::make_file_line_sink(path));
    return std::unique_ptr<FileLog>(new FileLog(std::move(writer)));
  } catch (const std::system_error& e) {
    error = e.code();
  } catch (const std::exception&) {
    error = std::make_error_code(std::errc::io_error);
  }
  return nullptr;
}

FileLog::~FileLog() {
  detail::replace_writer_if(writer_.get(), nullptr);
  writer_->stop();
}

void FileLog::install() { detail::install_writer(writer_); }

std::uint64_t FileLog::dropped() const noexcept { return writer_->dropped(); }

}  // namespace orvane::log
