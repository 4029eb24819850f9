// The Selector keeps only its sensor's records for its listeners; the
// Processor turns every frame into one batch for the frame listeners, passes
// images on, and answers which listeners it has.
#include "orvane/sensor/processor.hpp"
#include "orvane/sensor/selector.hpp"

#include "sensor_test_support.hpp"

namespace orvane::sensor {
namespace {

using test::Channel;

constexpr std::uint64_t kHandle = 0x0A0000020A000001ull;

class StageTest : public ::testing::Test {
 protected:
  void TearDown() override { log::set_filter("info"); }

  template <class A, class M>
  static void ask(const Address<A>& a, M m) {
    ASSERT_TRUE(a.blocking_send(std::move(m)).value().blocking_recv().ok());
  }
  template <class A>
  static void stop(Spawned<A>& s) {
    (void)s.address.blocking_do_send(Signal::Terminate);
    (void)s.handle.wait();
  }

  Runtime rt_{Runtime::Options{"sensor-test", 2}};
};

template <class Record>
std::shared_ptr<Record> record_of(std::uint64_t handle) {
  auto r = std::make_shared<Record>();
  r->handle = handle;
  return r;
}

template <class Record>
void check_selection(const Address<Selector>& selector) {
  using Shared = std::shared_ptr<const Record>;
  Channel<Shared> listener;
  ASSERT_TRUE(selector.blocking_send(Observer<Shared>::Register(*listener.recipient)).value().blocking_recv().ok());
  Shared own = record_of<Record>(kHandle);
  Shared foreign = record_of<Record>(kHandle + 1);
  ASSERT_TRUE(selector.blocking_do_send(foreign).ok());
  ASSERT_TRUE(selector.blocking_do_send(Shared{}).ok());
  ASSERT_TRUE(selector.blocking_send(own).value().blocking_recv().ok());
  const auto got = listener.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], own);  // the same shared record, not a copy
}

TEST_F(StageTest, SelectorPassesOnOnlyItsSensorsRecords) {
  log::set_filter("trace");
  log::CaptureSink capture;
  std::optional<Spawned<Selector>> selector;
  {
    auto guard = rt_.enter();
    selector.emplace(Selector::run(Selector(kHandle), "selector_5").value());
  }
  check_selection<packet::RawPoints>(selector->address);
  check_selection<packet::Waveform>(selector->address);
  check_selection<packet::SensorInfo>(selector->address);
  check_selection<packet::PanicMessage>(selector->address);
  // Registration lines only: foreign records are dropped without a trace.
  for (const auto& r : test::lines_of(capture, "selector_5", "")) {
    EXPECT_TRUE(r.text.starts_with("Register Actor ") || r.text.starts_with("Actor ")) << r.text;
  }
  stop(*selector);
}

Frame frame_of(std::vector<packet::SharedPoints> parts) {
  auto f = std::make_shared<FrameInner>();
  f->parts = std::move(parts);
  return f;
}

TEST(Concatenate, OneBatchWithTheFirstPartsHeaderAndAllPointsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // points per part; SIZE_MAX: a null part
    std::size_t points;              // 0: no batch
    std::int64_t timestamp;
  };
  constexpr std::size_t kNull = SIZE_MAX;
  const Case cases[] = {
      {"parts of 2, 0 and 3 points", {2, 0, 3}, 5, 100},
      {"an empty first part still gives the header", {0, 4}, 4, 100},
      {"one part", {7}, 7, 100},
      {"a null part is skipped", {kNull, 1, 2}, 3, 101},
      {"no parts", {}, 0, 0},
      {"only empty parts", {0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<packet::SharedPoints> parts;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      if (c.sizes[i] == kNull) {
        parts.push_back(nullptr);
        continue;
      }
      parts.push_back(test::points_batch(kHandle + i, 100 + static_cast<std::int64_t>(i), c.sizes[i], 0,
                                         static_cast<std::uint32_t>(i + 1)));
    }
    auto out = concatenate(frame_of(parts));
    if (c.points == 0) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->points.size(), c.points);
    EXPECT_EQ(out->timestamp, c.timestamp);
    EXPECT_EQ(out->handle, kHandle + static_cast<std::uint64_t>(c.timestamp - 100));
    EXPECT_EQ(out->receive_time, c.timestamp + 1000);
    EXPECT_EQ(out->sequence_id, static_cast<std::uint32_t>(c.timestamp - 99));
    // Part order, then point order: x is sequence id * 1000 + index.
    std::vector<std::int32_t> want;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      if (c.sizes[i] == kNull) continue;
      for (std::size_t k = 0; k < c.sizes[i]; ++k) want.push_back(static_cast<std::int32_t>((i + 1) * 1000 + k));
    }
    std::vector<std::int32_t> got;
    for (const auto& p : out->points) got.push_back(p.x);
    EXPECT_EQ(got, want);
  }
}

TEST(Concatenate, TakesTheListOfASoleBatchAndNeverChangesASharedOne) {
  auto part = test::points_batch(kHandle, 1, 50);
  const packet::Point* storage = part->points.data();
  packet::SharedPoints held = part;
  auto shared = concatenate(frame_of({held}));
  EXPECT_NE(shared->points.data(), storage);
  EXPECT_EQ(held->points.size(), 50u);

  held.reset();
  Frame frame = frame_of({std::move(part)});
  Frame also = frame;
  auto copied = concatenate(std::move(frame));  // the frame is held twice: parts stay
  EXPECT_EQ(also->parts[0]->points.size(), 50u);
  auto moved = concatenate(std::move(also));
  EXPECT_EQ(moved->points.data(), storage);
  EXPECT_EQ(copied->points.size(), 50u);
}

// A frame's list, once freed, is written over by a later frame of the same
// sensor: no stale points or header survive, a list still held is never lent,
// at most two wait, and a frame may outlive its buffers.
TEST(Concatenate, AFreedFramesListIsWrittenOverByALaterFrame) {
  auto buffers = std::make_shared<FrameBuffers>();
  // Two parts of `a` and `b` points; x is sequence id * 1000 + index.
  const auto frame = [&](std::int64_t timestamp, std::size_t a, std::size_t b) {
    const auto seq = static_cast<std::uint32_t>(timestamp);
    return concatenate(frame_of({test::points_batch(kHandle, timestamp, a, 0, seq),
                                 test::points_batch(kHandle + 1, timestamp + 1, b, 0, seq + 1)}),
                       buffers.get());
  };
  auto first = frame(1, 30, 20);
  const packet::Point* storage = first->points.data();
  auto held = frame(3, 30, 20);
  EXPECT_NE(held->points.data(), storage);
  first.reset();
  EXPECT_EQ(buffers->idle(), 1u);

  auto next = frame(5, 10, 15);
  EXPECT_EQ(next->points.data(), storage);
  EXPECT_EQ(buffers->idle(), 0u);
  EXPECT_EQ(next->handle, kHandle);
  EXPECT_EQ(next->timestamp, 5);
  EXPECT_EQ(next->receive_time, 1005);
  EXPECT_EQ(next->sequence_id, 5u);
  std::vector<std::int32_t> want;
  for (std::int32_t k = 0; k < 10; ++k) want.push_back(5000 + k);
  for (std::int32_t k = 0; k < 15; ++k) want.push_back(6000 + k);
  std::vector<std::int32_t> got;
  for (const auto& p : next->points) got.push_back(p.x);
  EXPECT_EQ(got, want);

  auto third = frame(7, 1, 1);
  next.reset();
  held.reset();
  third.reset();
  EXPECT_EQ(buffers->idle(), FrameBuffers::kKept);

  auto last = frame(9, 2, 2);
  buffers.reset();
  EXPECT_EQ(last->points.size(), 4u);
  last.reset();  // its buffers are gone: the list goes with it
}

TEST_F(StageTest, ProcessorServesItsListenersAndAnswersWhichItHas) {
  std::optional<Spawned<Processor>> processor;
  {
    auto guard = rt_.enter();
    processor.emplace(Processor::run(Processor{}, "processor_5").value());
  }
  const auto& a = processor->address;
  auto kinds = [&] { return a.blocking_send(ListenerKinds{}).value().blocking_recv().value(); };
  auto has_frame = [&] { return a.blocking_send(HasFrameListener{}).value().blocking_recv().value(); };
  auto has_image = [&] { return a.blocking_send(HasImageListener{}).value().blocking_recv().value(); };

  // Without listeners a frame is converted and goes nowhere.
  ask(a, frame_of({test::points_batch(kHandle, 1, 2)}));
  EXPECT_EQ(kinds(), std::make_pair(false, false));
  EXPECT_FALSE(has_frame());

  Channel<Image> images;
  ask(a, Observer<Image>::Register(*images.recipient));
  EXPECT_EQ(kinds(), std::make_pair(false, true));
  EXPECT_TRUE(has_image());
  EXPECT_FALSE(has_frame());

  Channel<packet::SharedPoints> first;
  Channel<packet::SharedPoints> second;
  ask(a, Observer<packet::SharedPoints>::Register(*first.recipient));
  ask(a, Observer<packet::SharedPoints>::Register(*second.recipient));
  EXPECT_EQ(kinds(), std::make_pair(true, true));

  for (int k = 0; k < 3; ++k) {
    ask(a, frame_of({test::points_batch(kHandle, 10 * k, 2), test::points_batch(kHandle, 10 * k + 1, 3)}));
  }
  ask(a, frame_of({}));  // no parts: nothing to publish
  for (auto* listener : {&first, &second}) {
    const auto got = listener->drain();
    ASSERT_EQ(got.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(got[k]->timestamp, 10 * k);
      EXPECT_EQ(got[k]->points.size(), 5u);
    }
  }

  // An image goes on as it is: the same record to every image listener.
  // The record is opaque here, so the test image is an alias of another object.
  auto owner = std::make_shared<int>(3);
  Image image(owner, reinterpret_cast<const ImageInner*>(owner.get()));
  ask(a, image);
  const auto got = images.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].get(), image.get());

  ask(a, Observer<Image>::Unregister(*images.recipient));
  EXPECT_EQ(kinds(), std::make_pair(true, false));
  stop(*processor);
}

}  // namespace
}  // namespace orvane::sensor
