/*
 * Builds FileReaderError values through their factory functions and compares what comes back:
 * kind, name, message, cause, debug text and the one-line report. A table covers the kinds that
 * need no special setup, and separate tests follow where the wrapped error matters, as with a
 * failed seek or a bad frame length. The strings are compared exactly unless the platform supplies
 * part of them, so rewording an error means changing the expectation here too.
 */
#include <gtest/gtest.h>

#include "orvane/runtime/error.hpp"
#include "orvane/source/pcap/file_reader_error.hpp"

namespace orvane {
namespace {

TEST(FileReaderError, MessagesAndCauses) {
  const IoError os(std::make_error_code(std::errc::no_such_file_or_directory));
  // The wording of an OS error differs between platforms, so the expected reports are built from
  // this text instead of a literal.
  const std::string os_text = os.message();
  const struct {
    FileReaderError error;
    FileReaderErrorKind kind;
    const char* name;
    std::string report;
  } cases[] = {
      {FileReaderError::open_file_failed("/x/y.pcap", os), FileReaderErrorKind::OpenFileFailed, "OpenFileFailed",
       "could not open data file /x/y.pcap: " + os_text},
      {FileReaderError::io(IoError::other("unexpected end of file")), FileReaderErrorKind::IoError, "IoError",
       "could not read data file: unexpected end of file"},
      {FileReaderError::seek(os), FileReaderErrorKind::SeekError, "SeekError", os_text},
      {FileReaderError::endianness_not_supported(), FileReaderErrorKind::EndiannessNotSupported,
       "EndiannessNotSupported", "endianness is not supported"},
      {FileReaderError::invalid_field("incl_len > orig_len"), FileReaderErrorKind::InvalidField, "InvalidField",
       "invalid field value: incl_len > orig_len"},
      {FileReaderError::invalid_field("incl_len > snap_len"), FileReaderErrorKind::InvalidField, "InvalidField",
       "invalid field value: incl_len > snap_len"},
      {FileReaderError::index(os), FileReaderErrorKind::IndexError, "IndexError",
       "could not index the data file: " + os_text},
      {FileReaderError::invalid_record_size(), FileReaderErrorKind::InvalidRecordSize, "InvalidRecordSize",
       "invalid record size"},
      {FileReaderError::timestamp_not_found(), FileReaderErrorKind::TimestampNotFound, "TimestampNotFound",
       "could not find the specified timestamp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    EXPECT_TRUE(c.error == c.kind);
    EXPECT_EQ(c.error.name(), c.name);
    EXPECT_EQ(report(c.error), c.report) << c.name;
  }
}

TEST(FileReaderError, SeekErrorShowsTheIoErrorItself) {
  const FileReaderError e = FileReaderError::seek(IoError(std::make_error_code(std::errc::invalid_argument)));
  EXPECT_EQ(e.message(), IoError(std::make_error_code(std::errc::invalid_argument)).message());
  // The message is already the I/O error's own text. A cause as well would make a report that
  // walks the causes print it twice, so the wrapped error is reached through io_error().
  EXPECT_EQ(e.cause(), nullptr);
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.io_error()->code(), std::make_error_code(std::errc::invalid_argument));
}

TEST(FileReaderError, FrameReadErrorCarriesTheLengthError) {
  const FileReaderError e = FileReaderError::frame_read(
      FrameLengthError(20, 12, FrameLengthError::LengthSource::Ipv4TotalLength, FrameLengthError::Layer::Ipv4Packet, 0));
  EXPECT_EQ(e.message(), "could not parse the packet header");
  ASSERT_NE(e.cause(), nullptr);
  // Only this phrase of the cause is pinned; the exact numbers are checked through the debug text
  // below.
  EXPECT_NE(e.cause()->message().find("IPv4 total-length field"), std::string::npos);
  EXPECT_EQ(e.debug(),
            "FrameReadError(LenError { required_len: 20, len: 12, len_source: Ipv4HeaderTotalLen, layer: Ipv4Packet, "
            "layer_start_offset: 0 })");
}

TEST(FileReaderError, DebugForms) {
  EXPECT_EQ(FileReaderError::endianness_not_supported().debug(), "EndiannessNotSupported");
  EXPECT_EQ(FileReaderError::invalid_field("incl_len > orig_len").debug(), "InvalidField(\"incl_len > orig_len\")");
  EXPECT_EQ(FileReaderError::io(IoError::other("unexpected end of file")).debug(),
            "IoError(Custom { error: \"unexpected end of file\" })");
  const auto open = FileReaderError::open_file_failed("a.pcap", IoError(std::error_code(2, std::system_category())));
  // rfind with position 0 can match only at the start, so this is a prefix test: the OS message
  // after "message: " varies by platform.
  EXPECT_EQ(open.debug().rfind("OpenFileFailed { path: \"a.pcap\", source: Os { code: 2, message: ", 0), 0u)
      << open.debug();
  EXPECT_EQ(open.detail(), "a.pcap");
}

}  // namespace
}  // namespace orvane
