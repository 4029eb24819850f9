#include "io/listener_registry.hpp"

#include <condition_variable>

namespace orvane::cffi {

namespace {

// One lock for every registration: the waits-for graph below must be read and
// extended in one step, or two callbacks unregistering each other could both
// decide to wait. Never destroyed: a host that exits without deinitializing
// leaves listener tasks running while static objects are torn down.
std::mutex& g_mu = *new std::mutex;
std::condition_variable& g_cv = *new std::condition_variable;
// Thread -> the registration whose running call it waits for.
auto& g_waits = *new std::unordered_map<std::thread::id, const Registration*>;

}  // namespace

void CallGate::close() {
  std::lock_guard lock(g_mu);
  closed_ = true;
}

bool Registration::enter() {
  std::lock_guard lock(g_mu);
  if (stopped_ || (gate_ && gate_->closed_)) return false;
  running_ = true;
  thread_ = std::this_thread::get_id();
  return true;
}

bool Registration::call_running() const {
  std::lock_guard lock(g_mu);
  return running_;
}

void Registration::leave() {
  std::lock_guard lock(g_mu);
  running_ = false;
  if (!g_waits.empty()) g_cv.notify_all();
}

void Registration::stop_and_wait() {
  std::unique_lock lock(g_mu);
  stopped_ = true;
  const auto self = std::this_thread::get_id();
  // Follow the chain: this call runs on thread t, which may itself wait for a
  // call on thread u, and so on. Reaching our own thread means waiting would
  // never end.
  const Registration* r = this;
  for (std::size_t step = 0; step <= g_waits.size(); ++step) {
    if (!r->running_) break;
    if (r->thread_ == self) return;
    const auto next = g_waits.find(r->thread_);
    if (next == g_waits.end()) break;
    r = next->second;
  }
  if (!running_) return;
  g_waits[self] = this;
  g_cv.wait(lock, [&] { return !running_; });
  g_waits.erase(self);
}

std::size_t Registration::waiting_threads() {
  std::lock_guard lock(g_mu);
  return g_waits.size();
}

void ListenerRegistry::insert(std::uint64_t key, std::shared_ptr<Registration> registration, JoinHandle<void> task) {
  std::lock_guard lock(mu_);
  entries_[key].push_back(Entry{std::move(registration), std::move(task)});
}

void ListenerRegistry::remove(std::uint64_t key) {
  if (key == kFeederKey) return;
  std::vector<Entry> taken;
  std::vector<std::shared_ptr<Registration>> still_running;
  {
    std::lock_guard lock(mu_);
    for (const auto& s : stopping_) {
      if (s.key == key) still_running.push_back(s.registration);
    }
    const auto it = entries_.find(key);
    if (it != entries_.end()) {
      taken = std::move(it->second);
      entries_.erase(it);
      keep_stopping(key, taken);
    }
  }
  for (auto& r : still_running) r->stop_and_wait();
  end(taken);
  forget_ended_calls();
}

void ListenerRegistry::remove_all() {
  std::unordered_map<std::uint64_t, std::vector<Entry>> taken;
  std::vector<std::shared_ptr<Registration>> still_running;
  {
    std::lock_guard lock(mu_);
    taken.swap(entries_);
    for (auto& s : stopping_) still_running.push_back(s.registration);
    for (auto& [key, entries] : taken) keep_stopping(key, entries);
  }
  for (auto& r : still_running) r->stop_and_wait();
  for (auto& entry : taken) end(entry.second);
  forget_ended_calls();
}

void ListenerRegistry::keep_stopping(std::uint64_t key, const std::vector<Entry>& taken) {
  for (const auto& e : taken) {
    if (e.registration) stopping_.push_back(Stopping{key, e.registration});
  }
}

void ListenerRegistry::forget_ended_calls() {
  std::lock_guard lock(mu_);
  std::erase_if(stopping_, [](const Stopping& s) { return !s.registration->call_running(); });
}

void ListenerRegistry::end(std::vector<Entry>& taken) {
  for (auto& e : taken) {
    if (e.registration) e.registration->stop_and_wait();
    // A task waiting for its next item ends at once; its channel closes, and
    // the core drops the registration at its next delivery.
    if (e.task.valid()) e.task.abort();
  }
}

std::vector<JoinHandle<void>> ListenerRegistry::take_feeder() {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(kFeederKey);
    if (it == entries_.end()) return {};
    taken = std::move(it->second);
    entries_.erase(it);
  }
  std::vector<JoinHandle<void>> tasks;
  for (auto& e : taken) tasks.push_back(std::move(e.task));
  return tasks;
}

std::size_t ListenerRegistry::count(std::uint64_t key) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.size();
}

}  // namespace orvane::cffi
