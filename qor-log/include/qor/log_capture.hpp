// A subscriber for tests: records every event, of every level and target, so
// a test can check which events a library emitted and with which fields.
// Install it once per test program (the subscriber is process-wide) and
// clear() it at the start of each test.
#pragma once

#include <qor/log.hpp>

#include <map>
#include <string>
#include <vector>

namespace qor_log {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, Value>> fields;

  // The field's value, or nullptr when the event has no such field.
  const Value* field(std::string_view name) const {
    for (const auto& [field_name, value] : fields) {
      if (field_name == name) return &value;
    }
    return nullptr;
  }
};

class CaptureSubscriber : public Subscriber {
 public:
  bool enabled(Level, std::string_view) const override { return true; }
  void write(const Event& event) override {
    CapturedEvent captured{event.level, std::string(event.target), std::string(event.message), {}};
    for (const Field& field : event.fields) captured.fields.emplace_back(std::string(field.name), field.value);
    events_.push_back(std::move(captured));
  }
  const std::vector<CapturedEvent>& events() const { return events_; }
  void clear() { events_.clear(); }

 private:
  std::vector<CapturedEvent> events_;
};

// The capture subscriber of this test program, installed on first use.
inline CaptureSubscriber& captured_events() {
  static CaptureSubscriber* capture = [] {
    auto owned = std::make_unique<CaptureSubscriber>();
    CaptureSubscriber* raw = owned.get();
    install(std::move(owned));
    return raw;
  }();
  return *capture;
}

}  // namespace qor_log
