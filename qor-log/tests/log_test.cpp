/*
 * Checks the process-wide logging path through the capture subscriber that both tests share; each
 * test clears it before emitting, so the counts see only its own events.
 */
#include <qor/log.hpp>
#include <qor/log_capture.hpp>

#include <gtest/gtest.h>

namespace {

using qor_log::Level;

TEST(Log, EventsCarryLevelTargetMessageAndTypedFields) {
  auto& capture = qor_log::captured_events();
  capture.clear();
  // The uint16_t field comes back as the uint64_t alternative, and the negative literal as
  // int64_t.
  std::uint16_t tile = 7;
  QOR_LOG_DEBUG("qor_exchange", "row built", {"tile", tile}, {"offset", -3}, {"name", "input"},
                {"ok", true}, {"summary", qor_log::Display{"3=1472"}});
  ASSERT_EQ(capture.events().size(), 1u);
  const auto& event = capture.events()[0];
  EXPECT_EQ(event.level, Level::debug);
  EXPECT_EQ(event.target, "qor_exchange");
  EXPECT_EQ(event.message, "row built");
  EXPECT_EQ(std::get<std::uint64_t>(*event.field("tile")), 7u);
  EXPECT_EQ(std::get<std::int64_t>(*event.field("offset")), -3);
  EXPECT_EQ(std::get<std::string>(*event.field("name")), "input");
  EXPECT_TRUE(std::get<bool>(*event.field("ok")));
  EXPECT_EQ(std::get<qor_log::Display>(*event.field("summary")).text, "3=1472");
  EXPECT_EQ(event.field("missing"), nullptr);
}

TEST(Log, SecondInstallationIsRefusedAndTheFirstStays) {
  auto& capture = qor_log::captured_events();
  // The refused subscriber is destroyed with the argument, and the capture subscriber installed by
  // captured_events keeps receiving events.
  EXPECT_FALSE(qor_log::install(std::make_unique<qor_log::CaptureSubscriber>()));
  capture.clear();
  QOR_LOG_INFO("qor_runtime", "still captured");
  EXPECT_EQ(capture.events().size(), 1u);
}

}  // namespace
