// The configuration set-up task against a stand-in Sensor that answers Setup
// from a script: its retries, the exact lines it logs, and its end when the
// Sensor goes away, also in the middle of its retries.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "orvane/logging/capture.hpp"
#include "orvane/runtime/semaphore.hpp"
#include "orvane/sensor_manager/sensor_manager.hpp"
#include "orvane/test/eventually.hpp"

namespace orvane {
// Named, not anonymous: the stand-in's types end up in coroutine frames of the
// library's templates.
namespace setup_task_test {

using test::eventually;

// Refuse and Vanish test different paths: a refusal is a reply, after which the task tries again
// until its third attempt, while a missing reply ends the task at once.
enum class Answer {
  Accept,
  Refuse,
  HoldThenRefuse,  ///< waits for the test's gate, then refuses
  Vanish,          ///< ends the actor without an answer
};

/// What the stand-in was asked, and its script.
struct Script {
  // Guards answers and texts, which the handler changes on the runtime while the test thread reads
  // them. It is not recursive, so asked() must not be called with it held.
  std::mutex mu;
  std::deque<Answer> answers;
  std::vector<std::string> texts;
  // Starts with no permits, so a held answer waits until the test releases one.
  std::shared_ptr<Semaphore> gate = std::make_shared<Semaphore>(0);

  std::size_t asked() {
    std::lock_guard lock(mu);
    return texts.size();
  }
};

class FakeSetupSensor : public Actor<FakeSetupSensor> {
 public:
  using Error = sensor::SensorError;
  explicit FakeSetupSensor(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  // Records the request before it acts on the script, so asked() also counts requests that are
  // still held or never answered.
  Task<sensor::command::Reply> handle(sensor::command::Setup m, Context<FakeSetupSensor>&) {
    Answer answer = Answer::Accept;
    std::size_t n = 0;
    {
      std::lock_guard lock(script_->mu);
      script_->texts.push_back(m.text);
      // Counts from 1 and includes this request, so the second one is refused with "refusal 2".
      // Taken under the lock and kept across the wait at the gate.
      n = script_->texts.size();
      // An exhausted or empty script leaves the default, Accept.
      if (!script_->answers.empty()) {
        answer = script_->answers.front();
        script_->answers.pop_front();
      }
    }
    if (answer == Answer::Vanish) throw std::runtime_error("vanished");
    // The lock is already released here. Holding it across this wait would block asked(), which
    // the test polls while the answer is held.
    if (answer == Answer::HoldThenRefuse) auto permit = co_await script_->gate->acquire();
    if (answer == Answer::Accept) co_return sensor::command::Reply();
    co_return err(sensor::SensorError::set_config_failed(box_error(MessageError("refusal " + std::to_string(n)))));
  }

 private:
  std::shared_ptr<Script> script_;
};

class SetupTaskTest : public ::testing::Test {
 protected:
  // The retry lines are logged at debug level, so the filter must let them through; TearDown sets
  // it to info.
  void SetUp() override { log::set_filter("debug"); }
  void TearDown() override {
    for (auto& f : fakes_) {
      if (!f.handle.is_finished()) {
        (void)f.address.blocking_do_send(Signal::Terminate);
        (void)f.handle.wait();
      }
    }
    log::set_filter("info");
  }

  Address<FakeSetupSensor> fake(std::shared_ptr<Script> script) {
    auto guard = rt_.enter();
    // Kept in fakes_ so that TearDown can stop it; back() is the fake started last.
    fakes_.push_back(FakeSetupSensor::run(FakeSetupSensor(std::move(script)), "fake_sensor").value());
    return fakes_.back().address;
  }
  JoinHandle<Result<void, SensorManagerError>> run(const Address<FakeSetupSensor>& sensor) {
    auto guard = rt_.enter();
    return spawn(setup_sensor_config(sensor.boxed<sensor::command::Setup>(), "config_defs = '/defs'\n", 42));
  }
  /// The task's lines, "LEVEL text", in order.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // Selects lines by the sensor id 42 that run() passes. A level other than Warn is written as
    // DEBUG.
    for (const auto& r : capture_.with_text("config interface of sensor 42")) {
      out.push_back(std::string(r.level == log::Level::Warn ? "WARN " : "DEBUG ") + r.text);
    }
    return out;
  }

  // Declared before rt_, so it is destroyed after it and outlives the runtime's tasks.
  log::CaptureSink capture_;
  Runtime rt_{Runtime::Options{"setup-task-test", 2}};
  std::vector<Spawned<FakeSetupSensor>> fakes_;
};

// A retry line continues with the attempt number and the error, as in "test 1: could not set ...".
// The final warning has no number.
const std::string kDebug = "DEBUG Could not setup the config interface of sensor 42, test ";
const std::string kWarn = "WARN Could not setup the config interface of sensor 42: ";

TEST_F(SetupTaskTest, RetriesAndTheirLines) {
  using A = Answer;
  struct Case {
    std::string name;
    std::deque<Answer> answers;
    std::size_t asked;
    // Empty when the set-up should succeed.
    std::optional<SensorManagerErrorKind> result;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"accepted at once", {A::Accept}, 1, std::nullopt, {}},
      {"refused twice, then accepted",
       {A::Refuse, A::Refuse, A::Accept},
       3,
       std::nullopt,
       {kDebug + "1: could not set the config to the sensor: refusal 1",
        kDebug + "2: could not set the config to the sensor: refusal 2"}},
      {"refused three times",
       {A::Refuse, A::Refuse, A::Refuse, A::Accept},
       3,
       SensorManagerErrorKind::SetupSensorConfigFailed,
       {kDebug + "1: could not set the config to the sensor: refusal 1",
        kDebug + "2: could not set the config to the sensor: refusal 2",
        kWarn + "could not set the config to the sensor: refusal 3"}},
      {"no answer",
       {A::Refuse, A::Vanish},
       2,
       SensorManagerErrorKind::ReceiveMessageError,
       {kDebug + "1: could not set the config to the sensor: refusal 1",
        kWarn + "could not receive message: channel closed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one capture, so lines from the case before must go first.
    capture_.clear();
    auto script = std::make_shared<Script>();
    // Needs no lock, as the fake that shares the script is not started yet.
    script->answers = c.answers;
    auto result = run(fake(script)).wait();
    // The outer result says whether the task could be joined; the inner one is the outcome of the
    // set-up.
    ASSERT_TRUE(result.ok());
    const auto& outcome = result.value();
    EXPECT_EQ(outcome.ok(), !c.result.has_value());
    if (c.result && !outcome.ok()) {
      EXPECT_EQ(outcome.error().kind(), *c.result);
    }
    // In "refused three times" a fourth answer, Accept, is left in the script, so a count of 3
    // shows that the task gave up by itself. Read before the lock below, since asked() takes the
    // same mutex.
    EXPECT_EQ(script->asked(), c.asked);
    std::lock_guard lock(script->mu);
    for (const auto& text : script->texts) EXPECT_EQ(text, "config_defs = '/defs'\n");
    EXPECT_EQ(lines(), c.lines);
  }
}

TEST_F(SetupTaskTest, SensorStoppedBeforeTheFirstAttempt) {
  auto script = std::make_shared<Script>();
  auto sensor = fake(script);
  (void)sensor.blocking_do_send(Signal::Terminate);
  (void)fakes_.back().handle.wait();
  // The fake has finished by now, so the first send already fails. That gives one warning and no
  // retry line.
  auto result = run(sensor).wait();
  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(result.value().ok());
  EXPECT_EQ(result.value().error().kind(), SensorManagerErrorKind::SendMessageError);
  EXPECT_EQ(script->asked(), 0u);
  EXPECT_EQ(lines(), std::vector<std::string>{kWarn + "could not send message: channel closed"});
}

TEST_F(SetupTaskTest, SensorReplacedWhileRetrying) {
  // The old Sensor refuses once and holds the second answer; meanwhile it is
  // stopped, as a replacement does, and a new Sensor takes its handle. The
  // task asks no more and never reaches the new Sensor.
  auto old_script = std::make_shared<Script>();
  // The trailing Accept would let a third request succeed, so a failed task shows that it was
  // never handled.
  old_script->answers = {Answer::Refuse, Answer::HoldThenRefuse, Answer::Accept};
  auto old_sensor = fake(old_script);
  auto task = run(old_sensor);
  // The second request is recorded before the wait at the gate, so a count of 2 means the first
  // refusal has been given and the second is pending.
  ASSERT_TRUE(eventually([&] { return old_script->asked() == 2; }));
  auto new_script = std::make_shared<Script>();
  // Its empty script would accept at once, so a request that strayed here would show in its count.
  auto new_sensor = fake(new_script);
  ASSERT_TRUE(old_sensor.blocking_do_send(Signal::Terminate).ok());  // queued behind the held answer
  old_script->gate->release(1);
  auto result = task.wait();
  ASSERT_TRUE(result.ok());
  ASSERT_FALSE(result.value().ok());
  const auto kind = result.value().error().kind();
  // The third attempt races with the stop: it finds the channel closed, or is sent and gets no
  // answer. Either order is valid.
  EXPECT_TRUE(kind == SensorManagerErrorKind::SendMessageError || kind == SensorManagerErrorKind::ReceiveMessageError);
  EXPECT_EQ(old_script->asked(), 2u);
  EXPECT_EQ(new_script->asked(), 0u);
  const auto seen = lines();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], kDebug + "1: could not set the config to the sensor: refusal 1");
  EXPECT_EQ(seen[1], kDebug + "2: could not set the config to the sensor: refusal 2");
  // Compares only the start of the line, because the rest depends on which side won that race.
  EXPECT_EQ(seen[2].rfind(kWarn + "could not ", 0), 0u) << seen[2];
}

}  // namespace setup_task_test
}  // namespace orvane
