/*
 * Builds the errors a file source reports, each pairing a kind with a fixed text. A failure from
 * the reader is boxed and passed along; the two refusals the source decides by itself carry
 * nothing further.
 */
#include "orvane/source/file/file_source_error.hpp"

namespace orvane {

FileSourceError FileSourceError::parse_config_failed(BoxedError toml_error) {
  return FileSourceError(FileSourceErrorKind::ParseConfigFailed, "could not parser the config", std::move(toml_error));
}
FileSourceError FileSourceError::create_file_reader_failed(FileReaderError e) {
  return FileSourceError(FileSourceErrorKind::CreateFileReaderFailed, "could not create file reader",
                         box_error(std::move(e)));
}
// With auto_restart set, a failed rewind ends the source's loop and becomes its result.
FileSourceError FileSourceError::rewind_error(FileReaderError e) {
  return FileSourceError(FileSourceErrorKind::RewindError, "could not rewind the data file", box_error(std::move(e)));
}
FileSourceError FileSourceError::seek_error(FileReaderError e) {
  return FileSourceError(FileSourceErrorKind::SeekError, "could not seek in the data file", box_error(std::move(e)));
}
// Reported for a failed poll, fill or read-ahead; the replay loop then carries on instead of
// stopping.
FileSourceError FileSourceError::get_packet_error(FileReaderError e) {
  return FileSourceError(FileSourceErrorKind::GetPacketError, "could not get packet from the file reader",
                         box_error(std::move(e)));
}
// Answers Seek and GetLength until an index has arrived.
FileSourceError FileSourceError::not_indexed() {
  return FileSourceError(FileSourceErrorKind::NotIndexed, "data file has not been indexed");
}
// The paths are compared as configured, so another spelling of the same file is refused too.
FileSourceError FileSourceError::update_path_not_allowed() {
  return FileSourceError(FileSourceErrorKind::UpdatePathNotAllowed,
                         "update path is not allowed, please delete the source and create a new one");
}
FileSourceError FileSourceError::send_message(BoxedError e) {
  return FileSourceError(FileSourceErrorKind::SendMessageError, "could not send message", std::move(e));
}

}  // namespace orvane
