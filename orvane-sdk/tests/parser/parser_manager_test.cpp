// The parser manager with a channel standing in for the source manager: the
// parsers it starts and the sets it keeps, settings forwarding, listener and
// raw-packet registration, source events, pruning and the stop.
#include <packet_builders.hpp>

#include <map>

#include "orvane/parser_manager/parser_manager.hpp"
#include "parser_test_support.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using packet::testing::HradPacket;
using packet::testing::InfzPacket;
using packet::testing::SraxPacket;
using source_manager::command::ListenPacket;
using test::Channel;
using test::eventually;
namespace cmd = parser_manager::command;

class ParserManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_filter("trace");
    // Pruning runs every 20 ms here instead of every second.
    orvane::testing::set_cron_delay(20ms);
  }
  void TearDown() override {
    stop_manager();
    orvane::testing::set_cron_delay(1s);
    log::set_filter("info");
  }

  Result<void, ParserManagerError> start(std::optional<std::vector<std::string>> names) {
    stop_manager();
    capture_.clear();
    ParserManagerConfig config;
    config.init_list = std::move(names);
    auto guard = rt_.enter();
    auto made = ParserManager::create("parsers", *supervisor_.recipient,
                                      [&](auto&) -> Result<ParserManager, ParserManagerError> {
                                        return ParserManager(config, *sources_.recipient);
                                      });
    if (!made) return err(std::move(made).error());
    manager_.emplace(std::move(*made));
    return {};
  }
  void stop_manager() {
    if (manager_ && !manager_->handle.is_finished()) {
      (void)manager_->address.blocking_do_send(Signal::Terminate);
      (void)manager_->handle.wait();
    }
    manager_.reset();
  }

  template <class M>
  Result<void, ParserManagerError> ask(M message) {
    return manager_->address.blocking_send(std::move(message)).value().blocking_recv().value();
  }
  ParserMembership membership() { return manager_->address.blocking_send(cmd::GetMembership{}).value().blocking_recv().value(); }

  /// Actor id to label of every parser whose creation was logged.
  std::map<std::uint64_t, std::string> labels() const {
    std::map<std::uint64_t, std::string> out;
    for (auto& r : capture_.with_text(" created")) {
      auto id = log::field_u64(r, "Actor", "id");
      auto label = log::field_str(r, "Actor", "label");
      if (id && label && *label != "parsers") out[*id] = *label;
    }
    return out;
  }
  std::uint64_t id_of(const std::string& label) const {
    for (auto& [id, l] : labels()) {
      if (l == label) return id;
    }
    ADD_FAILURE() << "no parser labelled " << label;
    return ~0ull;
  }
  /// The sets as labels: "packet=...; update=...; ..." (ids of listeners as "L").
  std::string describe(const ParserMembership& m) const {
    const auto names = labels();
    auto list = [&](const std::vector<std::uint64_t>& ids) {
      std::vector<std::string> out;
      for (auto id : ids) out.push_back(names.count(id) ? names.at(id) : "L");
      std::sort(out.begin(), out.end());
      std::string text;
      for (auto& s : out) text += (text.empty() ? "" : ",") + s;
      return text;
    };
    return "packet=" + list(m.packet_listeners) + "; update=" + list(m.update_parsers) +
           "; points=" + list(m.points_parsers) + "; raw=" + list(m.raw_points_parsers) +
           "; waveform=" + list(m.waveform_parsers) + "; info=" + list(m.sensor_info_parsers) +
           "; panic=" + list(m.panic_message_parsers) + "; tasks=" + std::to_string(m.parsers.size());
  }
  /// Announces a new source and collects the packet recipients the manager
  /// then asks the source manager to subscribe, by id.
  std::map<std::uint64_t, Recipient<Packet>> announce_source(std::size_t expected) {
    auto [address, mailbox] = make_mailbox<FileSource>(8);
    SourceManagerEvent added{SourceManagerEvent::SourceAdded{SourceAddress(address), address.index()}};
    EXPECT_TRUE(manager_->address.blocking_do_send(std::move(added)).ok());
    std::map<std::uint64_t, Recipient<Packet>> out;
    EXPECT_TRUE(eventually([&] {
      for (auto& m : sources_.drain()) out.emplace(m.recipient.index(), m.recipient);
      return out.size() >= expected;
    }));
    return out;
  }

  /// Leaves the information parser waiting for room at a listener whose
  /// mailbox is full, with its own mailbox full too; returns its packet input.
  Recipient<Packet> congest_information_parser(Channel<packet::SharedSensorInfo>& slow) {
    EXPECT_TRUE(ask(cmd::ListenSensorInfo{*slow.recipient}).ok());
    auto inputs = announce_source(4);
    auto infz = inputs.at(id_of("infz"));
    InfzPacket info;
    info.serial_number = 7;
    // The parser takes records until `slow` is full, then waits there.
    EXPECT_TRUE(eventually([&] { return !infz.try_do_send(test::packet_of(info.build())).ok(); }));
    return infz;
  }
  /// Posts a request alone and tells whether it was answered with success
  /// within the bound of `eventually`.
  template <class M>
  bool answered_at_once(M request) {
    auto reply = manager_->address.blocking_send(std::move(request)).value();
    std::optional<Result<void, ParserManagerError>> outcome;
    const bool answered = eventually([&] {
      if (auto r = reply.try_recv()) outcome = std::move(*r).value();
      return outcome.has_value();
    });
    return answered && outcome->ok();
  }

  log::CaptureSink capture_;
  Runtime rt_{Runtime::Options{"sdk-test", 2}};
  Channel<ListenPacket> sources_;
  Channel<SupervisionEvent<ParserManager>> supervisor_;
  std::optional<Spawned<ParserManager>> manager_;
};

TEST_F(ParserManagerTest, OneParserPerKindInTheSetsOfItsKind) {
  struct Case {
    std::optional<std::vector<std::string>> names;
    std::string sets;
  };
  const Case cases[] = {
      {ParserManagerConfig::default_config().init_list,
       "packet=hrad,infz,srax,stdv; update=hrad,stdv; points=stdv; raw=hrad,srax,stdv; waveform=; info=infz; "
       "panic=; tasks=4"},
      {std::vector<std::string>{"STDV", "stdv", "Zenth", "Pibo"},
       "packet=stdv; update=stdv; points=stdv; raw=stdv; waveform=; info=; panic=; tasks=1"},
      // One parser for both names: two would deliver every batch twice.
      {std::vector<std::string>{"HRAD", "HLZ4"},
       "packet=hrad; update=hrad; points=; raw=hrad; waveform=; info=; panic=; tasks=1"},
      {std::vector<std::string>{"adcs", "ADCP", "panc"},
       "packet=adcp,adcs,panc; update=; points=; raw=; waveform=adcp,adcs; info=; panic=panc; tasks=3"},
      {std::vector<std::string>{}, "packet=; update=; points=; raw=; waveform=; info=; panic=; tasks=0"},
      {std::nullopt, "packet=; update=; points=; raw=; waveform=; info=; panic=; tasks=0"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(start(c.names).ok());
    EXPECT_EQ(describe(membership()), c.sets);
    // Each parser is labelled after its kind, also when configured as "hlz4".
    for (auto& [id, label] : labels()) EXPECT_EQ(label.size(), 4u) << label;
  }
}

TEST_F(ParserManagerTest, AnUnknownNameFailsTheStartAndStartsNothing) {
  struct Case {
    std::vector<std::string> names;
    std::string report;
  };
  const Case cases[] = {
      {{"INFZ", "Foo"}, "could not start unrecognized parser parser: unrecognized parser: foo"},
      {{" stdv"}, "could not start unrecognized parser parser: unrecognized parser:  stdv"},
      {{"stdvx", "stdv"}, "could not start unrecognized parser parser: unrecognized parser: stdvx"},
      {{""}, "could not start unrecognized parser parser: unrecognized parser: "},
  };
  for (const auto& c : cases) {
    auto started = start(c.names);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().kind(), ParserManagerErrorKind::StartParserFailed);
    EXPECT_EQ(report(started.error()), c.report);
    EXPECT_TRUE(labels().empty());
  }
}

// Names are lower-cased by the full Unicode mapping before the look-up, so an
// unknown name shows lower-cased also where its capitals are not ASCII.
TEST_F(ParserManagerTest, AnUnknownNameIsReportedLowerCasedBeyondAscii) {
  struct Case {
    std::string name;
    std::string lowered;
  };
  const Case cases[] = {
      {"\xC3\x84" "BC", "\xC3\xA4" "bc"},                           // ÄBC -> äbc
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                   // ÉTÉ -> été
      {"\xD0\x94\xD0\x92\xD0\x95", "\xD0\xB4\xD0\xB2\xD0\xB5"},     // ДВЕ -> две
      {"\xC4\xB0X", "i\xCC\x87x"},                                // İX -> i + combining dot, x
      {"\xFF" "AB\xC3", "\xFF" "ab\xC3"},                          // bytes that are not UTF-8 stay
  };
  for (const auto& c : cases) {
    auto started = start(std::vector<std::string>{c.name});
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(report(started.error()), "could not start unrecognized parser parser: unrecognized parser: " + c.lowered);
  }
}

TEST_F(ParserManagerTest, UpdatesGoToTheSettingsParsersOnly) {
  ASSERT_TRUE(start(ParserManagerConfig::default_config().init_list).ok());
  // Every forwarded text below would be refused by the parsers (no handle),
  // so each post shows as one WARN line of the parser that got it.
  struct Case {
    std::string text;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"x = 1\n[sdk.parser.zenth]\nflag = 1\n", ""},                 // no top-level parser key
      {"[parser]\ninit_list = [\"adcs\"]\n", ""},                    // nothing but init_list
      {"[parser]\ninit_list = 3\n[parser.zenth]\nflag = 1\n", "could not parse the config: invalid type: integer `3`"},
      {"parser = 3\n", "could not parse the config: invalid type: integer `3`, expected struct ParserManagerConfig"},
      {"[parser\n", "could not parse the config: "},
      {"[parser]\ninit_list = [\"stdv\"]\n[parser.zenth]\nflag = 1\n", ""},  // forwarded to hrad and stdv
  };
  for (const auto& c : cases) {
    auto reply = ask(cmd::Update{c.text});
    if (c.error.empty()) {
      EXPECT_TRUE(reply.ok()) << c.text << report(reply.error());
    } else {
      ASSERT_FALSE(reply.ok()) << c.text;
      EXPECT_EQ(reply.error().kind(), ParserManagerErrorKind::ParseConfigFailed);
      EXPECT_TRUE(report(reply.error()).starts_with(c.error)) << report(reply.error());
    }
  }
  const std::string refused = "Could not apply the parser settings";
  ASSERT_TRUE(eventually([&] { return capture_.with_text(refused).size() >= 2; }));
  EXPECT_EQ(test::lines_of(capture_, "hrad", refused).size(), 1u);
  EXPECT_EQ(test::lines_of(capture_, "stdv", refused).size(), 1u);
  // The parser set did not change.
  EXPECT_EQ(membership().parsers.size(), 4u);
}

TEST_F(ParserManagerTest, SettingsForAHandleOver2To63ReachTheHradParser) {
  ASSERT_TRUE(start(ParserManagerConfig::default_config().init_list).ok());
  const std::uint64_t big = 0xC0A80001C0A8000Aull;  // a source on 192.168.0.1
  const std::uint64_t other = 0x0A0000010A000002ull;
  // Handles of 2^63 and more are written as their signed value.
  const std::string text = "[parser]\n[parser.zenth]\nhandle = " + std::to_string(static_cast<std::int64_t>(big)) +
                           "\nintensity_mode = \"ambient_x3\"\n";
  ASSERT_TRUE(ask(cmd::Update{text}).ok());
  Channel<packet::SharedRawPoints> batches;
  ASSERT_TRUE(ask(cmd::ListenRawPoints{*batches.recipient}).ok());
  auto inputs = announce_source(4);
  auto& hrad = inputs.at(id_of("hrad"));

  // Four packets of 130 channels at one timestamp, then a new timestamp: a
  // complete set of 520 for a sensor without settings, too few for 1560.
  for (std::uint64_t handle : {big, other}) {
    for (std::uint64_t ts : {1000u, 2000u}) {
      for (std::uint16_t i = 0; i < (ts == 1000 ? 4 : 1); ++i) {
        HradPacket p;
        p.timestamp = ts;
        p.sequence_id = static_cast<std::uint32_t>(ts + i);
        p.first_channel = static_cast<std::uint16_t>(130 * i);
        p.points.resize(130);
        ASSERT_TRUE(hrad.blocking_do_send(test::packet_of(p.build(), handle)).ok());
      }
    }
  }
  std::vector<packet::SharedRawPoints> got;
  ASSERT_TRUE(eventually([&] {
    for (auto& b : batches.drain()) got.push_back(b);
    return !got.empty();
  }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->handle, other);
  EXPECT_EQ(got[0]->points.size(), 520u);
  EXPECT_EQ(got[0]->timestamp, 1000);
  EXPECT_EQ(test::lines_of(capture_, "hrad", "Could not parse the packet: missing packet").size(), 1u);
}

TEST_F(ParserManagerTest, AnEndedParserFailsSendsUntilPrunedAndStaysAPacketListener) {
  ASSERT_TRUE(start(ParserManagerConfig::default_config().init_list).ok());
  const auto stdv = id_of("stdv");
  auto before = membership();
  for (auto& p : before.parsers) {
    if (p.index() == stdv) {
      ASSERT_TRUE(p.blocking_do_send(Signal::Terminate).ok());
      ASSERT_TRUE(eventually([&] { return p.is_closed(); }));
    }
  }
  // Settings reach the ended parser's closed mailbox: the update fails.
  auto update = ask(cmd::Update{"[parser.zenth]\nhandle = 5\n"});
  ASSERT_FALSE(update.ok());
  EXPECT_EQ(update.error().kind(), ParserManagerErrorKind::SendMessageError);
  EXPECT_EQ(report(update.error()), "could not send message: channel closed");

  // It is the only producer of points; the listen fails until pruning.
  Channel<packet::SharedPoints> points;
  ASSERT_TRUE(eventually([&] { return ask(cmd::ListenPoints{*points.recipient}).ok(); }));
  const auto after = membership();
  EXPECT_TRUE(after.points_parsers.empty());
  EXPECT_EQ(after.points_listeners, std::vector<std::uint64_t>{points.recipient->index()});
  EXPECT_EQ(after.raw_points_parsers.size(), 2u);
  EXPECT_EQ(after.packet_listeners, before.packet_listeners);
  EXPECT_EQ(after.update_parsers, before.update_parsers);
  EXPECT_EQ(after.parsers.size(), 4u);
}

TEST_F(ParserManagerTest, ListenersAndUnlisteners) {
  ASSERT_TRUE(start(ParserManagerConfig::default_config().init_list).ok());

  // No producer of waveforms: stored all the same.
  Channel<packet::SharedWaveform> waves;
  ASSERT_TRUE(ask(cmd::ListenWaveform{*waves.recipient}).ok());
  EXPECT_EQ(membership().waveform_listeners, std::vector<std::uint64_t>{waves.recipient->index()});

  // Never registered: one DEBUG line, success.
  Channel<packet::SharedSensorInfo> info;
  ASSERT_TRUE(ask(cmd::UnlistenSensorInfo{*info.recipient}).ok());
  const auto never = "Listener " + std::to_string(info.recipient->index()) + " is never registered";
  ASSERT_EQ(capture_.with_text(never).size(), 1u);
  EXPECT_EQ(capture_.with_text(never)[0].level, log::Level::Debug);

  // Twice the same recipient: one member, one delivery per batch.
  Channel<packet::SharedRawPoints> raw;
  ASSERT_TRUE(ask(cmd::ListenRawPoints{*raw.recipient}).ok());
  ASSERT_TRUE(ask(cmd::ListenRawPoints{*raw.recipient}).ok());
  EXPECT_EQ(membership().raw_points_listeners, std::vector<std::uint64_t>{raw.recipient->index()});
  auto inputs = announce_source(4);
  for (std::uint64_t ts : {11u, 22u}) {
    SraxPacket p;
    p.timestamp = ts;
    ASSERT_TRUE(inputs.at(id_of("srax")).blocking_do_send(test::packet_of(p.build())).ok());
  }
  std::vector<std::int64_t> stamps;
  ASSERT_TRUE(eventually([&] {
    for (auto& b : raw.drain()) stamps.push_back(b->timestamp);
    return stamps.size() >= 2;
  }));
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{11, 22}));

  // Unlisten reaches every raw-points parser.
  ASSERT_TRUE(ask(cmd::UnlistenRawPoints{*raw.recipient}).ok());
  EXPECT_TRUE(membership().raw_points_listeners.empty());
  const auto unregistered = "Unregister Actor " + std::to_string(raw.recipient->index()) + " as observer";
  ASSERT_TRUE(eventually([&] { return capture_.with_text(unregistered).size() >= 3; }));
  std::vector<std::string> where;
  for (auto& r : capture_.with_text(unregistered)) where.push_back(*log::field_str(r, "Actor", "label"));
  std::sort(where.begin(), where.end());
  EXPECT_EQ(where, (std::vector<std::string>{"hrad", "srax", "stdv"}));
}

// Sensors replaced in quick succession leave their subscriptions queued at the
// manager long after they have ended, while the information parser waits for
// room at a slow listener with its own mailbox full. Those requests must
// neither wait for that parser nor register anything.
TEST_F(ParserManagerTest, AListenerThatHasEndedIsNeitherWaitedForNorRegistered) {
  // No pruning meanwhile: the ended listeners stay members until asked.
  orvane::testing::set_cron_delay(1s);
  ASSERT_TRUE(start(ParserManagerConfig::default_config().init_list).ok());
  Channel<packet::SharedSensorInfo> gone_later;
  ASSERT_TRUE(ask(cmd::ListenSensorInfo{*gone_later.recipient}).ok());
  Channel<packet::SharedSensorInfo> slow(1);
  (void)congest_information_parser(slow);

  Channel<packet::SharedSensorInfo> gone;
  gone.reader.reset();
  gone_later.reader.reset();
  const bool listened = answered_at_once(cmd::ListenSensorInfo{*gone.recipient});
  const bool unlistened = listened && answered_at_once(cmd::UnlistenSensorInfo{*gone_later.recipient});
  std::vector<std::uint64_t> members;
  if (unlistened) members = membership().sensor_info_listeners;
  slow.reader.reset();  // frees the parser, so that a failure above ends too
  EXPECT_TRUE(listened);
  EXPECT_TRUE(unlistened);
  EXPECT_EQ(members, std::vector<std::uint64_t>{slow.recipient->index()});
}

// Every new sensor registers its stages; during a storm of new senders the
// information parser waits at a slow listener with its mailbox full. Requests
// for live listeners must not wait for it either (the Sdk's requests queue
// behind them), and must reach it in the order they were made.
TEST_F(ParserManagerTest, ABusyParserHoldsUpNoRequestAndGetsItsRegistrationsInOrder) {
  orvane::testing::set_cron_delay(1s);
  ASSERT_TRUE(start(ParserManagerConfig::default_config().init_list).ok());
  Channel<packet::SharedSensorInfo> slow(1);
  auto infz = congest_information_parser(slow);

  Channel<packet::SharedSensorInfo> left;
  Channel<packet::SharedSensorInfo> stays;
  const bool listened = answered_at_once(cmd::ListenSensorInfo{*left.recipient});
  const bool unlistened = listened && answered_at_once(cmd::UnlistenSensorInfo{*left.recipient});
  const bool listened_too = unlistened && answered_at_once(cmd::ListenSensorInfo{*stays.recipient});
  const bool updated = listened_too && answered_at_once(cmd::Update{"[parser.zenth]\nhandle = 5\n"});
  slow.reader.reset();  // frees the parser
  EXPECT_TRUE(listened);
  EXPECT_TRUE(unlistened);
  EXPECT_TRUE(listened_too);
  EXPECT_TRUE(updated);

  // The parser has `left` registered, then withdrawn.
  const auto at_parser = [&](const std::string& text) {
    std::vector<std::size_t> where;
    const auto records = capture_.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].text == text && log::field_str(records[i], "Actor", "label") == "infz") where.push_back(i);
    }
    return where;
  };
  const auto id = std::to_string(left.recipient->index());
  ASSERT_TRUE(eventually([&] { return !at_parser("Unregister Actor " + id + " as observer").empty(); }));
  const auto registered = at_parser("Register Actor " + id + " as observer");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_LT(registered[0], at_parser("Unregister Actor " + id + " as observer")[0]);

  // `stays` gets the records that follow; `left` none.
  const auto stays_id = std::to_string(stays.recipient->index());
  ASSERT_TRUE(eventually([&] { return !at_parser("Register Actor " + stays_id + " as observer").empty(); }));
  InfzPacket info;
  info.serial_number = 8;
  ASSERT_TRUE(infz.blocking_do_send(test::packet_of(info.build())).ok());
  ASSERT_TRUE(eventually([&] {
    for (auto& r : stays.drain()) {
      if (r->info.serial_number == 8) return true;
    }
    return false;
  }));
  EXPECT_TRUE(left.drain().empty());
}

TEST_F(ParserManagerTest, RawPacketListenersAndSourceEvents) {
  ASSERT_TRUE(start(std::vector<std::string>{"stdv", "srax"}).ok());
  Channel<Packet> raw;
  ASSERT_TRUE(ask(cmd::RegisterParser{*raw.recipient}).ok());
  auto forwarded = sources_.drain();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].recipient.index(), raw.recipient->index());
  const auto members = membership().packet_listeners;
  ASSERT_EQ(members.size(), 3u);

  // Only an added source makes the manager subscribe its packet listeners.
  auto [address, mailbox] = make_mailbox<FileSource>(8);
  const auto handle = address.index();
  ASSERT_TRUE(manager_->address.blocking_do_send(SourceManagerEvent{SourceManagerEvent::SourceTerminated{handle}}).ok());
  ASSERT_TRUE(manager_->address.blocking_do_send(SourceManagerEvent{SourceManagerEvent::SourceUpdated{handle}}).ok());
  auto subscribed = announce_source(3);
  std::vector<std::uint64_t> ids;
  for (auto& [id, r] : subscribed) ids.push_back(id);
  EXPECT_EQ(ids, members);
  EXPECT_TRUE(sources_.drain().empty());
  ASSERT_TRUE(manager_->address.blocking_do_send(SourceManagerEvent{SourceManagerEvent::SourceTerminated{handle}}).ok());
  (void)membership();  // the event has been handled by now
  EXPECT_TRUE(sources_.drain().empty());
}

// Each parser's packets come through the recipients the manager subscribes
// to a source: a parser's own packets always give its records, and a packet
// of another kind still gives its TRACE line about the failed parse.
TEST_F(ParserManagerTest, ASourceCarriesEachParserItsPacketsAndTheOthersWhileTheirLineIsOn) {
  const struct {
    const char* filter;
    std::size_t foreign_lines;
  } cases[] = {{"trace", 1}, {"debug", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    log::set_filter(c.filter);
    ASSERT_TRUE(start(std::vector<std::string>{"stdv", "srax"}).ok());
    Channel<packet::SharedPoints> points;
    Channel<packet::SharedRawPoints> raw;
    ASSERT_TRUE(ask(cmd::ListenPoints{*points.recipient}).ok());
    ASSERT_TRUE(ask(cmd::ListenRawPoints{*raw.recipient}).ok());
    (void)sources_.drain();
    auto subscribed = announce_source(2);
    ASSERT_EQ(subscribed.size(), 2u);
    for (auto& [id, recipient] : subscribed) {
      ASSERT_TRUE(recipient.blocking_do_send(test::packet_of(packet::testing::StdvPacket{}.build())).ok());
      ASSERT_TRUE(recipient.blocking_do_send(test::packet_of(SraxPacket{}.build())).ok());
    }
    EXPECT_EQ(points.take(1).size(), 1u);
    EXPECT_EQ(raw.take(1).size(), 1u);
    const std::string foreign = "Could not parse the packet: ";
    ASSERT_TRUE(eventually([&] { return test::lines_of(capture_, "srax", foreign).size() >= c.foreign_lines; }));
    // A parser stops after what is queued in its mailbox.
    stop_manager();
    EXPECT_EQ(test::lines_of(capture_, "srax", foreign).size(), c.foreign_lines);
    EXPECT_TRUE(points.drain().empty());
    EXPECT_TRUE(raw.drain().empty());
  }
}

TEST_F(ParserManagerTest, AClosedSourceManagerFailsRegistrationAndEndsTheManagerOnANewSource) {
  ASSERT_TRUE(start(std::vector<std::string>{"stdv", "srax"}).ok());
  const auto parsers = labels();
  sources_.reader.reset();
  Channel<Packet> raw;
  auto registered = ask(cmd::RegisterParser{*raw.recipient});
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(report(registered.error()), "could not send message: channel closed");
  EXPECT_EQ(membership().packet_listeners.size(), 2u);

  auto [address, mailbox] = make_mailbox<FileSource>(8);
  SourceManagerEvent added{SourceManagerEvent::SourceAdded{SourceAddress(address), address.index()}};
  ASSERT_TRUE(manager_->address.blocking_do_send(std::move(added)).ok());
  ASSERT_TRUE(manager_->handle.wait().ok());
  // The supervisor learns the end with the error; the parsers were stopped first.
  std::optional<std::string> ended;
  for (auto& ev : supervisor_.drain()) {
    if (auto* t = std::get_if<SupervisionEvent<ParserManager>::Terminated>(&ev.event)) {
      ended = t->error ? report(*t->error) : "none";
    }
  }
  EXPECT_EQ(ended, "could not send message: channel closed");
  for (auto& [id, label] : parsers) {
    EXPECT_EQ(capture_.with_text("Waiting for Actor " + std::to_string(id) + " to stop").size(), 1u) << label;
    EXPECT_EQ(capture_.with_text("Actor " + label + " stopped").size(), 1u) << label;
  }
}

TEST_F(ParserManagerTest, StoppingWithAnEndedParserWarnsAndStillStopsTheOthers) {
  ASSERT_TRUE(start(ParserManagerConfig::default_config().init_list).ok());
  const auto srax = id_of("srax");
  for (auto& p : membership().parsers) {
    if (p.index() != srax) continue;
    ASSERT_TRUE(p.blocking_do_send(Signal::Terminate).ok());
    ASSERT_TRUE(eventually([&] { return p.is_closed(); }));
  }
  const auto parsers = labels();
  stop_manager();
  const auto warn = capture_.with_text("Could not stop Actor " + std::to_string(srax) + ": channel closed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  for (auto& [id, label] : parsers) {
    const auto waiting = capture_.with_text("Waiting for Actor " + std::to_string(id) + " to stop");
    ASSERT_EQ(waiting.size(), 1u) << label;
    EXPECT_EQ(waiting[0].level, log::Level::Debug);
    if (id != srax) {
      EXPECT_TRUE(capture_.with_text("Could not stop Actor " + std::to_string(id)).empty());
    }
    EXPECT_EQ(capture_.with_text("Actor " + label + " stopped").size(), 1u) << label;
  }
  // The warning comes before the wait for that parser.
  const auto records = capture_.records();
  auto at = [&](const std::string& text) {
    return std::find_if(records.begin(), records.end(), [&](auto& r) { return r.text == text; }) - records.begin();
  };
  EXPECT_LT(at("Could not stop Actor " + std::to_string(srax) + ": channel closed"),
            at("Waiting for Actor " + std::to_string(srax) + " to stop"));
}

}  // namespace
}  // namespace orvane
