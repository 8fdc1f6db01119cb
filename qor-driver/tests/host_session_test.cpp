/*
 * Tests HostSession end to end on FakePort. create lays the exchange's pages out in one pinned
 * arena without touching the device. start writes 0x3044 and 0x302c, checks that the 0x3030
 * handshake is idle, detaches all buffers, attaches each page in attach order with a 0x3044 write
 * before each, and runs the start handshake. invoke copies the input into its slices, fills the
 * output slices with 0xA5, writes the command word, runs one 0x3030 handshake per phase and
 * gathers the outputs. Refusals are checked both for their messages and for leaving registers and
 * pages untouched.
 */
#include "fake_port.hpp"

#include <qor/driver/host_session.hpp>
#include <qor/log_capture.hpp>
#include <qor/testing/allocation_limit.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

namespace {

using namespace qor_driver;
using qor_driver_test::FakePort;
using qor_package::HostCall;
using qor_package::HostExchange;
using qor_package::HostSlice;
using Bytes = std::vector<std::uint8_t>;
using Trace = std::vector<std::string>;

// The default direct test: pages 0 and 1, attach order [1, 0], command page 1,
// one call "graph" of 3 phases with a 64-byte input at page 0 offset 64 and a
// 64-byte output at page 0 offset 128.
HostExchange direct_protocol() {
  HostExchange protocol;
  protocol.startup_mark = 23;
  protocol.command_page = 1;
  protocol.pages = {{0, 4096}, {1, 4096}};
  // The attach order differs from the layout order, so page 1 is attached first while page 0 still
  // sits at the start of the arena.
  protocol.attach_order = {1, 0};
  // HostCall fields here are name, command word, phase count, input slices and output slices; each
  // HostSlice is page, offset in the page, offset in the gathered data (file_offset) and size.
  protocol.calls = {HostCall{"graph", 0, 3, {HostSlice{0, 64, 0, 64}}, {HostSlice{0, 128, 0, 64}}}};
  return protocol;
}

// Two register writes, the idle check of 0x3030 and the detach-all request 0xED12, then a 0x3044
// write before each attach in attach order, and finally the start handshake.
const Trace start_sequence = {"W 0x3044 0x800",
                              "W 0x302c 0x1",
                              "R 0x3030 0x0",
                              "ioctl 0xed12 0x0",
                              "W 0x3044 0x800",
                              "ioctl 0xc008ed0b attach 1 4096",
                              "W 0x3044 0x800",
                              "ioctl 0xc008ed0b attach 0 4096",
                              "W 0x3030 0x1",
                              "R 0x3030 0x0"};
// 0x3030 must read 0 (idle), 1 is written, and reading 0 back is the device's acknowledgement,
// which Fixture supplies.
const Trace handshake = {"R 0x3030 0x0", "W 0x3030 0x1", "R 0x3030 0x0"};

// The device acknowledges every handshake at once, except the write numbered
// `unanswered`; `on_phase` sees each write of 1 (the start handshake is write
// 0).
struct Fixture {
  FakePort fake;
  Device device = fake.open_device();
  std::function<void(int)> on_phase;
  // Counts writes to 0x3030: write 0 is the start handshake, and later writes follow the phases of
  // each invoke in turn.
  int writes = 0;
  // -1 matches no write, so by default every handshake is acknowledged.
  int unanswered = -1;

  Fixture() {
    fake.on_write[0x3030] = [this](std::uint32_t) {
      if (on_phase) on_phase(writes);
      // Runs after FakePort has stored the 1: resetting the register to 0 acknowledges, while
      // leaving it at 1 lets the driver's wait run out on the fake clock.
      if (writes++ != unanswered) fake.reg(0x3030) = 0;
    };
  }
  // Returns the address the driver attached for that page index, which points into the session's
  // arena.
  std::uint8_t* page(std::uint32_t index) { return fake.attachments.at(index).address; }
};

Bytes payload(std::size_t size) {
  Bytes bytes(size);
  // Bytes 7, 8, 9 and onward, wrapping at 256, so a misplaced copy shows up.
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{7});
  return bytes;
}

TEST(HostSession, StartAttachesThePagesInAttachOrder) {
  auto& events = qor_log::captured_events();
  Fixture f;
  auto session = HostSession::create(f.device, direct_protocol());
  ASSERT_TRUE(session);
  // create alone touches no register and sends no request.
  EXPECT_TRUE(f.fake.trace.empty());
  events.clear();
  ASSERT_TRUE(session->start());
  EXPECT_EQ(f.fake.trace, start_sequence);
  // Page 0 sits at the start of the arena with page 1 right after it, even though page 1 is
  // attached first.
  EXPECT_EQ(f.page(1) - f.page(0), 4096);
  std::vector<std::string> messages;
  for (const auto& event : events.events()) {
    // Trace-level events are left out, so only the session's milestones are compared.
    if (event.level != qor_log::Level::trace) messages.push_back(event.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"starting host exchange session", "attaching host exchange pages",
                                                "host exchange session started"}));
  EXPECT_EQ(std::get<std::uint64_t>(*events.events()[0].field("startup_mark")), 23u);
}

TEST(HostSession, InvokeCopiesInPoisonsRunsThePhasesAndCopiesOut) {
  Fixture f;
  auto protocol = direct_protocol();
  protocol.calls[0].command = 0x01020304;
  auto session = HostSession::create(f.device, protocol);
  ASSERT_TRUE(session && session->start());
  const Bytes input = payload(64);
  Bytes seen_input, seen_output, seen_command;
  f.on_phase = [&](int write) {
    std::uint8_t* page0 = f.page(0);
    // Write 1 is phase 0: by then the input has been copied, the output slice holds 0xA5 poison,
    // and the command word sits at the start of page 1 in little-endian order.
    if (write == 1) {  // phase 0: what the tiles find
      seen_input.assign(page0 + 64, page0 + 128);
      seen_output.assign(page0 + 128, page0 + 192);
      seen_command.assign(f.page(1), f.page(1) + 4);
    }
    // At the last phase the fake device writes the inverted input into the output slice, which
    // invoke then copies out.
    if (write == 3) std::transform(page0 + 64, page0 + 128, page0 + 128, [](std::uint8_t b) { return b ^ 0xFF; });
  };
  f.fake.trace.clear();
  auto output = session->invoke("graph", input);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(seen_input, input);
  EXPECT_EQ(seen_output, Bytes(64, 0xA5));
  EXPECT_EQ(seen_command, (Bytes{0x04, 0x03, 0x02, 0x01}));
  Bytes expected = input;
  for (auto& b : expected) b ^= 0xFF;
  EXPECT_EQ(*output, expected);
  Trace three;
  for (int i = 0; i < 3; ++i) three.insert(three.end(), handshake.begin(), handshake.end());
  // Only the three phase handshakes touch registers; the copies go straight to memory.
  EXPECT_EQ(f.fake.trace, three);
}

TEST(HostSession, InvokeRefusals) {
  struct Case {
    const char* name;
    bool start;
    std::string call;
    std::size_t input_bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short input", true, "graph", 63, "invalid device data: graph expects 64 bytes"},
      {"long input", true, "graph", 65, "invalid device data: graph expects 64 bytes"},
      {"unknown call", true, "nope", 64, "invalid device data: unknown host call nope"},
      {"not started", false, "graph", 64, "invalid device data: host session not attached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto session = HostSession::create(f.device, direct_protocol());
    ASSERT_TRUE(session);
    if (c.start) {
      ASSERT_TRUE(session->start());
    }
    f.fake.trace.clear();
    auto output = session->invoke(c.call, payload(c.input_bytes));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), c.message);
    // Each refusal comes before any copy or handshake: there is no register traffic, and page 0
    // stays all zero.
    EXPECT_TRUE(f.fake.trace.empty());
    if (c.start) {
      EXPECT_TRUE(std::all_of(f.page(0), f.page(0) + 4096, [](std::uint8_t b) { return b == 0; }));
    }
  }
}

TEST(HostSession, APhaseNotTakenNamesTheCallAndPhase) {
  Fixture f;
  auto session = HostSession::create(f.device, direct_protocol());
  ASSERT_TRUE(session && session->start());
  f.unanswered = 3;  // the third phase is never acknowledged
  auto output = session->invoke("graph", payload(64));
  ASSERT_FALSE(output);
  // The third write after start is phase index 2, shown as 2/3; the inner timeout text is kept
  // after the call and phase prefix.
  EXPECT_EQ(output.error().debug(),
            "Timeout(\"host call graph phase 2/3: device timeout: HSP register 0x3030: expected 0, observed 1\")");
}

TEST(HostSession, ABusyHandshakeBeforeAPhaseIsReportedUnchanged) {
  Fixture f;
  auto session = HostSession::create(f.device, direct_protocol());
  ASSERT_TRUE(session && session->start());
  // With 0x3030 left at 1, the idle check before phase 0 fails, and that error is returned without
  // the call and phase prefix.
  f.fake.reg(0x3030) = 1;
  auto output = session->invoke("graph", payload(64));
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message(), "device timeout: HSP register 0x3030: expected 0, observed 1");
}

TEST(HostSession, OutputsKeepPoisonWhereUnwrittenAndZerosInGaps) {
  Fixture f;
  auto protocol = direct_protocol();
  // gaps has two 4-byte slices at output offsets 0 and 8, giving 12 bytes; no slice covers bytes 4
  // to 7, so they come back 0. none has phases but no outputs, and instant has no phases at all.
  protocol.calls = {HostCall{"gaps", 5, 1, {}, {HostSlice{0, 128, 0, 4}, HostSlice{0, 256, 8, 4}}},
                    HostCall{"none", 6, 2, {}, {}}, HostCall{"instant", 7, 0, {}, {HostSlice{0, 300, 0, 2}}}};
  auto session = HostSession::create(f.device, protocol);
  ASSERT_TRUE(session && session->start());
  // Each phase writes 0x11 at page 0 offset 256, which becomes output byte 8; the other output
  // bytes keep their poison.
  f.on_phase = [&](int) { f.page(0)[256] = 0x11; };
  EXPECT_EQ(session->invoke("gaps", {}).value(), (Bytes{0xA5, 0xA5, 0xA5, 0xA5, 0, 0, 0, 0, 0x11, 0xA5, 0xA5, 0xA5}));
  EXPECT_EQ(session->invoke("none", {}).value(), Bytes{});
  f.fake.trace.clear();
  EXPECT_EQ(session->invoke("instant", {}).value(), (Bytes{0xA5, 0xA5}));
  // With zero phases no handshake runs, so the trace stays empty and the output is pure poison.
  EXPECT_TRUE(f.fake.trace.empty());
}

TEST(HostSession, SharedBytesOfAnInputAndAnOutputReadPoison) {
  Fixture f;
  auto protocol = direct_protocol();
  protocol.calls = {HostCall{"overlap", 0, 0, {HostSlice{0, 64, 0, 8}}, {HostSlice{0, 68, 0, 8}}}};
  auto session = HostSession::create(f.device, protocol);
  ASSERT_TRUE(session && session->start());
  ASSERT_TRUE(session->invoke("overlap", payload(8)));
  // The input occupies page bytes 64..71 and the output 68..75. The input is copied first and the
  // poison then overwrites the shared bytes, so 7 to 10 survive at 64..67 and 0xA5 fills 68..75.
  EXPECT_EQ(Bytes(f.page(0) + 64, f.page(0) + 76), (Bytes{7, 8, 9, 10, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5}));
}

TEST(HostSession, DroppedAfterAFailedStartDetachesInReverse) {
  Fixture f;
  {
    auto session = HostSession::create(f.device, direct_protocol());
    ASSERT_TRUE(session);
    f.unanswered = 0;  // the start handshake is never acknowledged
    auto started = session->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "device timeout: HSP register 0x3030: expected 0, observed 1");
    f.fake.trace.clear();
  }
  // The attach order was [1, 0], so the drop detaches 0 and then 1, and the fake ends with nothing
  // attached.
  EXPECT_EQ(f.fake.trace, (Trace{"ioctl 0xc008ed0c 0x0", "ioctl 0xc008ed0c 0x1"}));
  EXPECT_TRUE(f.fake.attachments.empty());
}

TEST(HostSession, AFailedAttachDetachesWhatWasAttached) {
  Fixture f;
  auto protocol = direct_protocol();
  protocol.pages.push_back({2, 4096});
  protocol.attach_order = {2, 1, 0};
  {
    auto session = HostSession::create(f.device, protocol);
    ASSERT_TRUE(session);
    int attaches = 0;
    // 0x3044 is written once at start and once before each attach, so its 4th write comes just
    // before the third attach, page 0, which is made to fail.
    f.fake.on_write[0x3044] = [&](std::uint32_t) {
      if (++attaches == 4) f.fake.ioctl_results[0xC008ED0B] = -EFAULT;  // page 0
    };
    auto started = session->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "attach host buffer: Bad address (os error 14)");
    // start itself detaches the two pages it attached, in reverse order, so the later drop sends
    // nothing.
    EXPECT_EQ(f.fake.lines({"ioctl 0xc008ed0c"}), (Trace{"ioctl 0xc008ed0c 0x1", "ioctl 0xc008ed0c 0x2"}));
    f.fake.trace.clear();
  }
  EXPECT_TRUE(f.fake.trace.empty());
}

TEST(HostSession, AMissingPageStopsTheAttachAndTheDropDetachesTheRest) {
  Fixture f;
  auto protocol = direct_protocol();
  protocol.attach_order = {1, 7, 0};
  {
    auto session = HostSession::create(f.device, protocol);
    ASSERT_TRUE(session);
    auto started = session->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "invalid device data: missing host page 7");
    f.fake.trace.clear();
  }
  // Page 1 was attached before page 7 turned out to be missing, and the drop detaches it.
  EXPECT_EQ(f.fake.trace, Trace{"ioctl 0xc008ed0c 0x1"});
}

TEST(HostSession, PagesStartAtSystemPageBoundaries) {
  Fixture f;
  HostExchange protocol;
  protocol.pages = {{5, 100}, {2, 4097}, {9, 8}};
  protocol.attach_order = {5, 2, 9};
  auto session = HostSession::create(f.device, protocol);
  ASSERT_TRUE(session && session->start());
  const long system_page = ::sysconf(_SC_PAGESIZE);
  // The 4097-byte page's span rounded up to whole system pages, for example 8192 with 4096-byte
  // pages.
  const long second_page_span = (4097 + system_page - 1) / system_page * system_page;
  // Pages lie in listed order 5, 2, 9, each on a system page boundary; with 4096-byte pages, page
  // 2 is at 4096 and page 9 at 4096 + 8192 = 12288.
  EXPECT_EQ(f.page(2) - f.page(5), system_page);
  EXPECT_EQ(f.page(9) - f.page(5), system_page + second_page_span);
  // The attached size is the page's own size, not its rounded span.
  EXPECT_EQ(f.fake.attachments.at(2).size, 4097u);
}

TEST(HostSession, CreationRefusals) {
  FakePort fake;
  Device device = fake.open_device();
  auto empty = HostSession::create(device, HostExchange{});
  ASSERT_FALSE(empty);
  // With no pages the arena has zero bytes, which the buffer allocation refuses with EINVAL.
  EXPECT_EQ(empty.error().message(), "allocate pinned host buffer: Invalid argument (os error 22)");

  HostExchange huge;
  huge.pages = {{0, 4096}, {1, UINT64_MAX - 100}};
  auto too_large = HostSession::create(device, huge);
  ASSERT_FALSE(too_large);
  // The arena for these pages cannot be sized, so create refuses with its own message before
  // allocating.
  EXPECT_EQ(too_large.error().message(), "invalid device data: host page arena is too large");
}

TEST(HostSession, AnOutputLongerThanTheArenaIsRefusedBeforeAnythingIsWritten) {
  // Pages 0 and 1 of 4096 bytes, each at a system page boundary.
  const std::uint64_t arena = std::max<std::uint64_t>(::sysconf(_SC_PAGESIZE), 4096) + 4096;
  // The output length is file_offset + 64: arena - 64 exactly fills the arena, arena - 63 is one
  // byte over, and 2^40 is reported with its full length.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {arena - 64, ""},
      {arena - 63, fmt::format("invalid device data: host call far output of {} bytes exceeds the host page arena "
                               "of {} bytes", arena + 1, arena)},
      {std::uint64_t{1} << 40, fmt::format("invalid device data: host call far output of {} bytes exceeds the host "
                                           "page arena of {} bytes", (std::uint64_t{1} << 40) + 64, arena)},
  };
  for (const auto& [file_offset, message] : cases) {
    SCOPED_TRACE(file_offset);
    Fixture f;
    auto protocol = direct_protocol();
    protocol.calls[0].name = "far";
    protocol.calls[0].outputs[0].file_offset = file_offset;
    auto session = HostSession::create(f.device, protocol);
    ASSERT_TRUE(session && session->start());
    f.fake.trace.clear();
    auto output = session->invoke("far", payload(64));
    if (message.empty()) {
      ASSERT_TRUE(output) << output.error().message();
      EXPECT_EQ(output->size(), arena);
      continue;
    }
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), message);
    EXPECT_TRUE(f.fake.trace.empty());
    // The call is refused before the input copy, so page 0 still holds only zeros.
    EXPECT_TRUE(std::all_of(f.page(0), f.page(0) + 4096, [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(HostSession, RunningOutOfMemoryIsAnIoErrorNamingTheOperation) {
  // Each protocol needs one allocation above the limit in the operation
  // that runs under it: the page table, the attached list, the call's output.
  constexpr std::size_t limit = 64 * 1024;
  auto many_pages = direct_protocol();
  // 20,000 page entries push the page table past the 64 KiB limit.
  for (std::uint32_t index = 2; index < 20'000; ++index) many_pages.pages.push_back({index, 0});
  auto long_attach_order = direct_protocol();
  // An attach order of 20,000 entries does the same for the attached list during start.
  long_attach_order.attach_order.assign(20'000, 0);
  auto large_output = direct_protocol();
  large_output.pages[0].size = 8 * limit;
  // A 256 KiB output taken from a 512 KiB page, so the slice itself fits but its buffer exceeds
  // the limit.
  large_output.calls[0].outputs[0].size = 4 * limit;
  const std::vector<std::tuple<std::string, HostExchange>> cases = {
      {"create host session", many_pages},
      {"start host session", long_attach_order},
      {"invoke host call", large_output},
  };
  for (const auto& [operation, protocol] : cases) {
    SCOPED_TRACE(operation);
    Fixture f;
    // The allocation limit is in force only while the named step runs; the other steps run without
    // it.
    const auto limited = [&](std::string_view step, auto&& run) {
      std::optional<qor_testing::ScopedAllocationLimit> scoped;
      if (step == operation) scoped.emplace(limit);
      return run();
    };
    std::optional<DriverError> failure;
    HostExchange taken = protocol;  // copied before any limit
    auto session = limited("create host session", [&] { return HostSession::create(f.device, std::move(taken)); });
    if (!session) failure = session.error();
    if (!failure) {
      auto started = limited("start host session", [&] { return session->start(); });
      if (!started) failure = started.error();
    }
    if (!failure) {
      auto output = limited("invoke host call", [&] { return session->invoke("graph", payload(64)); });
      if (!output) failure = output.error();
    }
    ASSERT_TRUE(failure);
    // Each failure is an I/O error with ENOMEM, named after the step that hit the limit.
    EXPECT_EQ(failure->message(), operation + ": Cannot allocate memory (os error 12)");
  }
}

TEST(HostSession, SlicesOutsideTheirPagesAreRefused) {
  // An input slice ending at byte 4098, a 4097-byte output in a 4096-byte page, and slices on page
  // 3, which the protocol lacks.
  const std::vector<std::pair<HostCall, std::string>> cases = {
      {HostCall{"in", 0, 1, {HostSlice{0, 4090, 0, 8}}, {}}, "invalid device data: host slice exceeds page 0"},
      {HostCall{"out", 0, 1, {}, {HostSlice{1, 0, 0, 4097}}}, "invalid device data: host slice exceeds page 1"},
      {HostCall{"page", 0, 1, {HostSlice{3, 0, 0, 8}}, {}}, "invalid device data: missing input page"},
      {HostCall{"outpage", 0, 1, {}, {HostSlice{3, 0, 0, 8}}}, "invalid device data: missing output page"},
  };
  for (const auto& [call, message] : cases) {
    SCOPED_TRACE(call.name);
    Fixture f;
    auto protocol = direct_protocol();
    protocol.calls = {call};
    auto session = HostSession::create(f.device, protocol);
    ASSERT_TRUE(session && session->start());
    f.fake.trace.clear();
    // The input length matches the call, so only the slice check can fail.
    auto output = session->invoke(call.name, payload(call.inputs.empty() ? 0 : 8));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), message);
    EXPECT_TRUE(f.fake.trace.empty());
  }
  // The command word takes 4 bytes, so offset 4093 runs past the end of the 4096-byte page 1, and
  // page 7 does not exist.
  for (auto [page, offset, message] : {std::tuple{7u, 0ull, "invalid device data: missing command page"},
                                       std::tuple{1u, 4093ull, "invalid device data: host slice exceeds page 1"}}) {
    Fixture f;
    auto protocol = direct_protocol();
    protocol.command_page = page;
    protocol.command_offset = offset;
    auto session = HostSession::create(f.device, protocol);
    ASSERT_TRUE(session && session->start());
    auto output = session->invoke("graph", payload(64));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(), message);
  }
}

}  // namespace
