// SdkError: the message, cause chain, report and debug form of each variant,
// and the SdkEvent each manager event becomes.
#include <gtest/gtest.h>

#include "orvane/actor/send_errors.hpp"
#include "orvane/config/parse_error.hpp"
#include "orvane/parser_manager/parser_manager_error.hpp"
#include "orvane/runtime/oneshot.hpp"
#include "orvane/sdk/sdk_config.hpp"
#include "orvane/sdk/sdk_error.hpp"
#include "orvane/sdk/sdk_event.hpp"
#include "orvane/sensor/sensor.hpp"
#include "orvane/sensor_manager/commands.hpp"
#include "orvane/source_manager/source_manager.hpp"

namespace orvane {
namespace {

// The header lacks its closing bracket, so this yields a real syntax error. Each call parses again
// and returns a separate error with the same text.
ConfigParseError reader_error() { return parse_config_toml("[sdk\n").error(); }

// Checks four views of one error: the kind, the message of the variant alone, the report that
// joins the whole cause chain with ": ", and the debug form with the variant's name around its
// content.
TEST(SdkError, EachVariantHasItsMessageCauseAndReport) {
  // Taken from the reader itself, so the expected texts below follow its wording instead of
  // repeating it.
  const std::string reader = reader_error().message();
  // Shared by two rows, one wrapping it in a parser manager error and one directly in an SdkError.
  // The 5 it is built with does not appear in the expected texts, which say just "channel closed".
  const auto channel_closed = box_error(MailboxClosed<int>(5));
  // A chain of two, used to show that Custom adds no text of its own: its message is "outer" and
  // its report "outer: inner".
  const auto inner = box_error(MessageError("outer", box_error(MessageError("inner"))));
  // ParseConfigFailed and GenerateConfigFailed share one message, so only the kind and the debug
  // form tell them apart. The parser manager rows have a chain of three: the SdkError, the
  // manager's error and the reader's. Handle 18446744073709551615 is 2^64 - 1 and must be printed
  // unsigned. An empty debug string marks a form that is not checked.
  const struct {
    SdkError error;
    SdkErrorKind kind;
    std::string message;
    std::string report;
    std::string debug;
  } cases[] = {
      {SdkError::parse_config_failed(reader_error()), SdkErrorKind::ParseConfigFailed, "could not parse the config",
       "could not parse the config: " + reader, "ParseConfigFailed(\"" + reader + "\")"},
      {SdkError::generate_config_failed(box_error(MessageError("writer"))), SdkErrorKind::GenerateConfigFailed,
       "could not parse the config", "could not parse the config: writer", "GenerateConfigFailed(\"writer\")"},
      {SdkError::start_source_manager_failed(SourceManagerError::source_handle_not_found(1)),
       SdkErrorKind::StartSourceManagerFailed, "could not start source manager",
       "could not start source manager: could not find a source with handle 1", ""},
      {SdkError::start_parser_manager_failed(ParserManagerError::parse_config_failed(box_error(reader_error()))),
       SdkErrorKind::StartParserManagerFailed, "could not start parser manager",
       "could not start parser manager: could not parse the config: " + reader, ""},
      {SdkError::start_sensor_manager_failed(SensorManagerError::sensor_handle_not_found(2)),
       SdkErrorKind::StartSensorManagerFailed, "could not start sensor manager",
       "could not start sensor manager: could not find a sensor with handle 2", ""},
      {SdkError::update_source_manager_failed(SourceManagerError::source_handle_not_found(3)),
       SdkErrorKind::UpdateSourceManagerFailed, "could not config source manager",
       "could not config source manager: could not find a source with handle 3", ""},
      {SdkError::update_parser_manager_failed(ParserManagerError::parse_config_failed(box_error(reader_error()))),
       SdkErrorKind::UpdateParserManagerFailed, "could not config parser manager",
       "could not config parser manager: could not parse the config: " + reader, ""},
      {SdkError::update_sensor_manager_failed(SensorManagerError::sensor_serial_number_not_found(4)),
       SdkErrorKind::UpdateSensorManagerFailed, "could not config sensor manager",
       "could not config sensor manager: could not find a sensor with serial number 4", ""},
      {SdkError::source_manager_error(SourceManagerError::source_handle_not_found(18446744073709551615ULL)),
       SdkErrorKind::SourceManagerError, "source manager failed",
       "source manager failed: could not find a source with handle 18446744073709551615", ""},
      {SdkError::parser_manager_error(ParserManagerError::send_message(channel_closed)),
       SdkErrorKind::ParserManagerError, "parser manager failed",
       "parser manager failed: could not send message: channel closed", ""},
      {SdkError::sensor_manager_error(SensorManagerError::sensor_handle_not_found(42)),
       SdkErrorKind::SensorManagerError, "sensor manager failed",
       "sensor manager failed: could not find a sensor with handle 42",
       "SensorManagerError(\"could not find a sensor with handle 42\")"},
      {SdkError::missing_manager(kSensorManagerName), SdkErrorKind::MissingManager, "sensor_manager is not started",
       "sensor_manager is not started", "MissingManager(\"sensor_manager\")"},
      {SdkError::send_message(channel_closed), SdkErrorKind::SendMessageError, "could not send message",
       "could not send message: channel closed", "SendMessageError(\"channel closed\")"},
      {SdkError::receive_message(box_error(RecvError{})), SdkErrorKind::ReceiveMessageError,
       "could not receive message", "could not receive message: channel closed", ""},
      {SdkError::custom(inner), SdkErrorKind::Custom, "outer", "outer: inner", "Custom(\"outer: inner\")"},
  };
  for (const auto& c : cases) {
    // Uses the report to identify the row, because several rows share a message but their reports
    // differ.
    SCOPED_TRACE(c.report);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(report(c.error), c.report);
    if (!c.debug.empty()) {
      EXPECT_EQ(c.error.debug(), c.debug);
    }
  }
}

// Missing manager wraps no error, and Custom stands in for the error it wraps, so its cause is
// that error's cause. Here "alone" has none, which gives null.
TEST(SdkError, OnlyMissingManagerAndCustomHaveNoCauseOfTheirOwn) {
  EXPECT_EQ(SdkError::missing_manager(kParserManagerName).cause(), nullptr);
  EXPECT_EQ(SdkError::missing_manager(kParserManagerName).manager_name(), "parser_manager");
  EXPECT_EQ(SdkError::custom(box_error(MessageError("alone"))).cause(), nullptr);
  // In contrast to Custom, this variant has its own message and therefore exposes the wrapped
  // error itself as the cause.
  const auto wrapped = SdkError::send_message(box_error(MessageError("channel closed")));
  // Ends the test on null, as the next line dereferences the pointer.
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "channel closed");
}

// Source updates have no counterpart in SdkEvent and must map to nullopt; additions and removals
// carry just the handle over.
TEST(SdkEventMapping, EachManagerEventBecomesAtMostOneEvent) {
  // Only the first half of the mailbox pair is kept, which is enough to build the event. Network
  // and file addresses are both tried because SourceAddress holds either kind and the resulting
  // event must not depend on which.
  const SourceAddress network(make_mailbox<NetworkSource>(1).first);
  const SourceAddress file(make_mailbox<FileSource>(1).first);
  const auto sensor = make_mailbox<sensor::Sensor>(1).first;
  using S = SourceManagerEvent;
  using N = SensorManagerEvent;
  // Wrapping both sides in std::optional lets one comparison cover all rows, since two empty
  // optionals compare equal. The sensor handle with all 64 bits set shows that large handles pass
  // through unchanged.
  const struct {
    const char* name;
    std::optional<SdkEvent> got;
    std::optional<SdkEvent> expected;
  } cases[] = {
      {"network source added", sdk_event_of(S{S::SourceAdded{network, 11}}), SdkEvent::source_added(11)},
      {"file source added", sdk_event_of(S{S::SourceAdded{file, 12}}), SdkEvent::source_added(12)},
      {"source terminated", sdk_event_of(S{S::SourceTerminated{13}}), SdkEvent::source_removed(13)},
      {"source updated", sdk_event_of(S{S::SourceUpdated{14}}), std::nullopt},
      {"sensor created", sdk_event_of(N{N::SensorCreated{sensor, 0xFFFF'FFFF'FFFF'FFFFULL}}),
       SdkEvent::sensor_created(0xFFFF'FFFF'FFFF'FFFFULL)},
      {"sensor deleted", sdk_event_of(N{N::SensorDeleted{16}}), SdkEvent::sensor_removed(16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.expected);
  }
  // The comparisons above look at events, not at their printed kind, so the name is checked
  // separately for one kind.
  EXPECT_EQ(sdk_event_kind_name(SdkEvent::Kind::SourceRemoved), "SourceRemoved");
}

}  // namespace
}  // namespace orvane
