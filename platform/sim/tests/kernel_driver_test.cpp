// The simulated kernel driver: every request's good and bad calls, the
// per-handle order, the port-level calls and the host's own order.
#include "sim_host.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace qor_sim_test {
namespace {

// The requests a handle must receive first, in this order. Entries 0 and 1 are issued once per
// handle, and entries 2 to 7 form a sequence that may repeat. issue_in_order walks this array to
// bring a handle into the state a case needs.
constexpr std::uint64_t in_order[] = {
    request::attach,           request::set_id,      request::stop_monitoring,
    request::mailbox,          request::start_monitoring, request::accumulate_errors,
    request::notify_reset,     request::set_secondary_id,
};

// Host memory the calls point at; it lives as long as the test.
struct Records {
    // Targets for the secondary ID argument: the driver accepts a pointer to 0 and refuses a
    // pointer to 1 with EINVAL.
    std::uint32_t zero = 0;
    std::uint32_t one = 1;
    // Five-word request records: a mailbox whose request is icu_reset is accepted, one whose
    // request is other_request is refused with EINVAL; they differ only in the first word.
    std::array<std::uint32_t, 5> icu_reset{0x4078020E, 0, 0, 0, 0};
    std::array<std::uint32_t, 5> other_request{0x4078020F, 0, 0, 0, 0};
    // Zero-filled destination that the mailbox records name as their response address.
    std::array<std::uint32_t, 5> response{};
    // Mailbox argument records of two 64-bit words, the request address then the response address.
    // They hold addresses of this object's own members, so they are valid only for this Records
    // instance.
    std::uint64_t good_mailbox[2];
    std::uint64_t null_response[2];
    std::uint64_t wrong_request[2];
    // Two pages, so the cases can attach one page, the second page or both at once.
    PinnedBuffer page{2 * 4096};
    // The first two pages stay mapped, so the "past its mapping" case can attach a range that
    // starts valid and ends in the hole.
    PinnedBuffer hole{3 * 4096};  // the third page is unmapped

    Records() {
        ::munmap(hole.data() + 2 * 4096, 4096);
        good_mailbox[0] = reinterpret_cast<std::uintptr_t>(icu_reset.data());
        good_mailbox[1] = reinterpret_cast<std::uintptr_t>(response.data());
        null_response[0] = good_mailbox[0];
        null_response[1] = 0;
        wrong_request[0] = reinterpret_cast<std::uintptr_t>(other_request.data());
        wrong_request[1] = good_mailbox[1];
    }
    static std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
};

// One call checked against a handle brought issued steps into the host's order.
struct RequestCase {
    const char* name;
    int issued;  // how many requests of the host's order came first
    std::function<int(const SimHost&, Records&)> call;
    // The call must return the negation of this errno value.
    int error;   // 0: accepted
};

int issue(std::uint64_t number, std::uintptr_t argument, const SimHost& host) { return host.ioctl(number, argument); }

// The host's order: #1 to #8, then the sequence #3 to #8 again.
int order_index(int step) { return step < 8 ? step : 2 + (step - 8) % 6; }

// Step 8 maps to index 2 (stop monitoring), step 9 to 3 (mailbox) and step 14 back to 2. Only the
// mailbox and the secondary ID take an argument, the good record and a pointer to 0.
int issue_in_order(int step, const SimHost& host, Records& records) {
    int index = order_index(step);
    std::uintptr_t argument = 0;
    if (index == 3) argument = Records::address(records.good_mailbox);
    if (index == 7) argument = Records::address(&records.zero);
    return host.ioctl(in_order[index], argument);
}

// The enable write comes first because an attach without it is refused with EPROTO.
int attach_with_enable(const SimHost& host, std::uint32_t index, const void* address, std::uint32_t size) {
    host.write(attach_enable, 0x800);
    return host.attach(index, address, size);
}

// issued 8 means the full order ran once and the handle stands at the start of the repeatable
// sequence. issued 9 means one step into the repeat, after stop monitoring.
const RequestCase request_cases[] = {
    {"set ID before attach", 0, [](auto& h, auto&) { return issue(request::set_id, 0, h); }, EBADFD},
    {"attach buffer before attach", 0, [](auto& h, auto& r) { return attach_with_enable(h, 0, r.page.data(), 4096); }, EBADFD},
    {"attach with 1", 0, [](auto& h, auto&) { return issue(request::attach, 1, h); }, EINVAL},
    {"attach twice", 1, [](auto& h, auto&) { return issue(request::attach, 0, h); }, EBUSY},
    {"stop monitoring before set ID", 1, [](auto& h, auto&) { return issue(request::stop_monitoring, 0, h); }, EPROTO},
    {"set ID with 1", 1, [](auto& h, auto&) { return issue(request::set_id, 1, h); }, EINVAL},
    {"set ID twice", 2, [](auto& h, auto&) { return issue(request::set_id, 0, h); }, EPROTO},
    {"mailbox before stop monitoring", 2, [](auto& h, auto& r) { return issue(request::mailbox, Records::address(r.good_mailbox), h); }, EPROTO},
    {"attach buffer before the sequence", 2, [](auto& h, auto& r) { return attach_with_enable(h, 0, r.page.data(), 4096); }, EPROTO},
    {"detach all before the sequence", 2, [](auto& h, auto&) { return issue(request::detach_all, 0, h); }, EPROTO},
    {"stop monitoring with 1", 2, [](auto& h, auto&) { return issue(request::stop_monitoring, 1, h); }, EINVAL},
    {"unknown request", 2, [](auto& h, auto&) { return issue(0xED99, 0, h); }, ENOTTY},
    {"request number with other size bits", 2, [](auto& h, auto&) { return issue(0x0008ED22, 0, h); }, ENOTTY},
    {"mailbox record at 0", 3, [](auto& h, auto&) { return issue(request::mailbox, 0, h); }, EFAULT},
    {"mailbox without response address", 3, [](auto& h, auto& r) { return issue(request::mailbox, Records::address(r.null_response), h); }, EINVAL},
    {"mailbox with another request", 3, [](auto& h, auto& r) { return issue(request::mailbox, Records::address(r.wrong_request), h); }, EINVAL},
    {"start monitoring before the mailbox", 3, [](auto& h, auto&) { return issue(request::start_monitoring, 0, h); }, EPROTO},
    {"start monitoring with 1", 4, [](auto& h, auto&) { return issue(request::start_monitoring, 1, h); }, EINVAL},
    {"accumulate errors with 1", 5, [](auto& h, auto&) { return issue(request::accumulate_errors, 1, h); }, EINVAL},
    {"notify reset with 1", 6, [](auto& h, auto&) { return issue(request::notify_reset, 1, h); }, EINVAL},
    {"secondary ID of 1", 7, [](auto& h, auto& r) { return issue(request::set_secondary_id, Records::address(&r.one), h); }, EINVAL},
    {"secondary ID at 0", 7, [](auto& h, auto&) { return issue(request::set_secondary_id, 0, h); }, EFAULT},
    {"secondary ID before notify reset", 6, [](auto& h, auto& r) { return issue(request::set_secondary_id, Records::address(&r.zero), h); }, EPROTO},
    {"sequence again", 8, [](auto& h, auto&) { return issue(request::stop_monitoring, 0, h); }, 0},
    {"attach buffer mid-sequence", 9, [](auto& h, auto& r) { return attach_with_enable(h, 0, r.page.data(), 4096); }, EPROTO},
    {"attach buffer", 8, [](auto& h, auto& r) { return attach_with_enable(h, 0, r.page.data(), 4096); }, 0},
    {"attach buffer of two pages", 8, [](auto& h, auto& r) { return attach_with_enable(h, 7, r.page.data(), 8192); }, 0},
    {"attach buffer of 0 bytes", 8, [](auto& h, auto& r) { return attach_with_enable(h, 0, r.page.data(), 0); }, EINVAL},
    {"attach buffer at 0", 8, [](auto& h, auto&) { return attach_with_enable(h, 0, nullptr, 4096); }, EINVAL},
    {"attach buffer unaligned", 8, [](auto& h, auto& r) { return attach_with_enable(h, 0, r.page.data() + 64, 64); }, EFAULT},
    {"attach buffer past its mapping", 8, [](auto& h, auto& r) { return attach_with_enable(h, 0, r.hole.data(), 3 * 4096); }, EFAULT},
    {"attach buffer record at 0", 8, [](auto& h, auto&) { h.write(attach_enable, 0x800); return issue(request::attach_buffer, 0, h); }, EFAULT},
    {"attach buffer without 0x3044", 8, [](auto& h, auto& r) { return h.attach(0, r.page.data(), 4096); }, EPROTO},
    {"attach buffer with 0x3044 used up", 8, [](auto& h, auto& r) {
         // The first attach uses up the enable, so this second attach without a new enable write
         // is refused.
         EXPECT_EQ(attach_with_enable(h, 0, r.page.data(), 4096), 0);
         return h.attach(1, r.page.data() + 4096, 4096);
     }, EPROTO},
    {"attach buffer twice under one index", 8, [](auto& h, auto& r) {
         // With the enable written again, the second attach gets past that check and is refused
         // with EBUSY because index 0 is taken.
         EXPECT_EQ(attach_with_enable(h, 0, r.page.data(), 4096), 0);
         return attach_with_enable(h, 0, r.page.data() + 4096, 4096);
     }, EBUSY},
    {"detach a buffer", 8, [](auto& h, auto& r) {
         // Index 2 is attached here so that detaching it succeeds; without the attach the same
         // detach gives ENOENT, as the next case shows.
         EXPECT_EQ(attach_with_enable(h, 2, r.page.data(), 4096), 0);
         return issue(request::detach_buffer, 2, h);
     }, 0},
    {"detach an absent buffer", 8, [](auto& h, auto&) { return issue(request::detach_buffer, 2, h); }, ENOENT},
    {"detach all with 1", 8, [](auto& h, auto&) { return issue(request::detach_all, 1, h); }, EINVAL},
    {"detach all of none", 8, [](auto& h, auto&) { return issue(request::detach_all, 0, h); }, 0},
};

// Names only the errno values the cases use, for the check that the driver's error line names the
// expected error.
const char* errno_text(int error) {
    switch (error) {
    case EBADFD: return "EBADFD";
    case EINVAL: return "EINVAL";
    case EBUSY: return "EBUSY";
    case EPROTO: return "EPROTO";
    case ENOTTY: return "ENOTTY";
    case EFAULT: return "EFAULT";
    case ENOENT: return "ENOENT";
    default: return "?";
    }
}

// Each case gets a fresh host and window, then runs the first issued steps of the host's order,
// which must all succeed. The call under test runs with standard error captured. A refusal must
// write exactly one line that starts with "qor-sim: ioctl 0x" and names the errno between ": "
// separators; an accepted call must write nothing.
TEST(KernelDriver, RequestsAreCheckedInTheHostsOrder) {
    for (const RequestCase& c : request_cases) {
        SCOPED_TRACE(c.name);
        SimHost host;
        Records records;
        host.open_window();
        for (int step = 0; step < c.issued; ++step) {
            // An ASSERT failure here ends the whole test, not just this case.
            ASSERT_EQ(issue_in_order(step, host, records), 0) << "step " << step;
        }
        int result = 0;
        auto lines = stderr_lines([&] { result = c.call(host, records); });
        EXPECT_EQ(result, -c.error);
        if (c.error == 0) {
            // The streamed message is evaluated only when the check fails, when lines is
            // non-empty, so front() has an element.
            EXPECT_TRUE(lines.empty()) << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("qor-sim: ioctl 0x")) << lines[0];
            EXPECT_NE(lines[0].find(std::string(": ") + errno_text(c.error) + ": "), std::string::npos) << lines[0];
        }
    }
}

// Replays the host's attachments around a load and a session start without a single error line. A
// 64-page transport buffer is attached at index 0 and detached, all attachments are detached, then
// the arena's pages are attached as 1 then 0.
TEST(KernelDriver, HostOrderOfLoadAndSessionIsAccepted) {
    SimHost host;
    host.open_device();
    host.initialize();
    PinnedBuffer transport(64 * 4096);
    PinnedBuffer arena(2 * 4096);
    auto lines = stderr_lines([&] {
        EXPECT_EQ(attach_with_enable(host, 0, transport.data(), static_cast<std::uint32_t>(transport.size())), 0);
        EXPECT_EQ(host.ioctl(request::detach_buffer, 0), 0);
        EXPECT_EQ(host.ioctl(request::detach_all, 0), 0);
        EXPECT_EQ(attach_with_enable(host, 1, arena.data() + 4096, 4096), 0);
        EXPECT_EQ(attach_with_enable(host, 0, arena.data(), 4096), 0);
        // Reads 0 because the last attach used up the enable written before it.
        EXPECT_EQ(host.read(attach_enable), 0u);
        EXPECT_EQ(host.ioctl(request::detach_buffer, 0), 0);
        EXPECT_EQ(host.ioctl(request::detach_buffer, 1), 0);
    });
    EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST(KernelDriver, DetachAllEmptiesTheTable) {
    SimHost host;
    host.open_device();
    host.initialize();
    PinnedBuffer pages(2 * 4096);
    ASSERT_EQ(attach_with_enable(host, 0, pages.data(), 4096), 0);
    ASSERT_EQ(attach_with_enable(host, 1, pages.data() + 4096, 4096), 0);
    ASSERT_EQ(host.ioctl(request::detach_all, 0), 0);
    // Captures standard error only to keep the expected refusal lines out of the output.
    stderr_lines([&] {
        EXPECT_EQ(host.ioctl(request::detach_buffer, 0), -ENOENT);
        EXPECT_EQ(host.ioctl(request::detach_buffer, 1), -ENOENT);
    });
}

// A freshly mapped anonymous page has not been touched, so attach refuses it with EFAULT even
// though the address range is mapped.
TEST(KernelDriver, AttachRefusesPagesThatAreNotResident) {
    SimHost host;
    host.open_device();
    host.initialize();
    void* lazy = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(lazy, MAP_FAILED);
    auto lines = stderr_lines([&] { EXPECT_EQ(attach_with_enable(host, 0, lazy, 4096), -EFAULT); });
    EXPECT_EQ(lines.size(), 1u);
    ::munmap(lazy, 4096);
}

// Closing a handle that still holds index 3 succeeds, drops the attachment and reports it in one
// line. A new handle on the same device starts with an empty table, so detaching index 3 gives
// ENOENT.
TEST(KernelDriver, ClosingAHandleDropsItsAttachmentsButNotTheDevice) {
    SimHost first;
    int handle = first.open_device();
    first.initialize();
    PinnedBuffer page(4096);
    ASSERT_EQ(attach_with_enable(first, 3, page.data(), 4096), 0);
    ASSERT_EQ(first.port().unmap_window(first.port().context, handle), 0);
    auto lines = stderr_lines([&] { ASSERT_EQ(first.port().close(first.port().context, handle), 0); });
    EXPECT_EQ(lines, std::vector<std::string>{"qor-sim: close " + std::to_string(handle) +
                                              ": attachments 3 still attached; dropped"});

    first.open_device();
    first.initialize();
    // The device does not hand out the closed handle's number again here.
    EXPECT_NE(first.handle(), handle);
    stderr_lines([&] { EXPECT_EQ(first.ioctl(request::detach_buffer, 3), -ENOENT); });
}

// Window contents belong to the device, not the handle: a word written through a closed handle is
// read back through a new one.
TEST(KernelDriver, WindowStateSurvivesCloseAndOpen) {
    SimHost host;
    int handle = host.open_device();
    host.write(0x100, 0xCAFE);
    host.port().unmap_window(host.port().context, handle);
    host.port().close(host.port().context, handle);
    host.open_window();
    EXPECT_EQ(host.read(0x100), 0xCAFEu);
}

// A handle opened later starts unattached. Set ID on it is refused with EBADFD until its own
// attach request succeeds.
TEST(KernelDriver, HandlesAreBoundOneByOne) {
    SimHost host;
    host.open_device();
    int first = host.handle();
    host.open_window();
    auto lines = stderr_lines([&] { EXPECT_EQ(host.ioctl(request::set_id, 0), -EBADFD); });
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_EQ(host.ioctl(request::attach, 0), 0);
    EXPECT_NE(first, host.handle());
}

// line_start is the prefix the single error line of the refusal must begin with.
struct PortCase {
    const char* name;
    std::function<int(const qor_kernel_port&, int handle)> call;
    int error;
    const char* line_start;
};

// Each call gets a fresh handle that is open read-write but not mapped. The map and unmap cases
// depend on that.
const PortCase port_cases[] = {
    {"open of an empty path", [](auto& p, int) { return p.open(p.context, "", O_RDWR); }, ENOENT, "qor-sim: open: ENOENT"},
    {"open read-only", [](auto& p, int) { return p.open(p.context, "/dev/qor0", O_RDONLY); }, EACCES, "qor-sim: open /dev/qor0: EACCES"},
    {"map of another length", [](auto& p, int h) { return p.map_window(p.context, h, 0x1000); }, EINVAL, "qor-sim: map_window: EINVAL"},
    {"map twice", [](auto& p, int h) { p.map_window(p.context, h, 0x80000); return p.map_window(p.context, h, 0x80000); }, EBUSY, "qor-sim: map_window: EBUSY"},
    {"unmap without a mapping", [](auto& p, int h) { return p.unmap_window(p.context, h); }, EINVAL, "qor-sim: unmap_window: EINVAL"},
    {"close of an unknown handle", [](auto& p, int h) { return p.close(p.context, h + 100); }, EBADF, "qor-sim: close: EBADF"},
    {"close twice", [](auto& p, int h) { p.close(p.context, h); return p.close(p.context, h); }, EBADF, "qor-sim: close: EBADF"},
    {"ioctl on an unknown handle", [](auto& p, int h) { return p.ioctl(p.context, h + 100, request::attach, 0); }, EBADF, "qor-sim: ioctl 0xc008ed0a: EBADF"},
    {"map on an unknown handle", [](auto& p, int h) { return p.map_window(p.context, h + 100, 0x80000); }, EBADF, "qor-sim: map_window: EBADF"},
};

TEST(KernelDriver, PortCallsRefuseBadHandlesAndArguments) {
    for (const PortCase& c : port_cases) {
        SCOPED_TRACE(c.name);
        SimHost host;
        const qor_kernel_port& port = host.port();
        int handle = port.open(port.context, "/dev/qor0", O_RDWR | O_CLOEXEC);
        // Valid handles start at 1.
        ASSERT_GE(handle, 1);
        int result = 0;
        auto lines = stderr_lines([&] { result = c.call(port, handle); });
        EXPECT_EQ(result, -c.error);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(c.line_start)) << lines[0];
    }
}

// Only an empty path or a read-only open is refused, as port_cases shows; any other path opens,
// and each open gives a distinct handle.
TEST(KernelDriver, OpenAcceptsAnyPathAndGivesNewHandles) {
    SimHost host;
    const qor_kernel_port& port = host.port();
    int a = port.open(port.context, "/dev/qor0", O_RDWR | O_CLOEXEC);
    int b = port.open(port.context, "/no/such/node", O_RDWR);
    EXPECT_GE(a, 1);
    EXPECT_GE(b, 1);
    EXPECT_NE(a, b);
}

struct WindowCase {
    const char* name;
    bool map;
    bool close;
    std::uint32_t offset;
};

// A bad access on a second handle reads all ones, drops the write and reports each of the two in
// its own line. The word at 0x100, read through the probe handle, shows the dropped write changed
// nothing, including for the unaligned offset 0x102.
TEST(KernelDriver, BadWindowAccessReadsOnesAndDropsWrites) {
    const WindowCase cases[] = {
        {"unmapped handle", false, false, 0x100},
        {"closed handle", true, true, 0x100},
        {"unaligned offset", true, false, 0x102},
        {"offset past the window", true, false, 0x80000},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        SimHost host;
        const qor_kernel_port& port = host.port();
        // The probe handle is opened and mapped before the bad handle, so it can check the window
        // after the bad access.
        int probe = host.open_window();
        host.write(0x100, 0x1234);
        int handle = port.open(port.context, "/dev/qor0", O_RDWR);
        if (c.map) port.map_window(port.context, handle, 0x80000);
        if (c.close) port.close(port.context, handle);
        auto lines = stderr_lines([&] {
            EXPECT_EQ(port.read32(port.context, handle, c.offset), 0xFFFFFFFFu);
            port.write32(port.context, handle, c.offset, 0x5678);
        });
        EXPECT_EQ(lines.size(), 2u);
        EXPECT_EQ(port.read32(port.context, probe, 0x100), 0x1234u);
    }
}

// 0x7FFFC is the last 4-byte word of the 0x80000-byte window that map_window accepts; 0x80000
// itself is out of range, as the cases above show.
TEST(KernelDriver, LastWindowWordIsReachable) {
    SimHost host;
    host.open_window();
    host.write(0x7FFFC, 0xABCD);
    EXPECT_EQ(host.read(0x7FFFC), 0xABCDu);
}

}  // namespace
}  // namespace qor_sim_test
