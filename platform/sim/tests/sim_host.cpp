/*
 * Gives tests a host-side driver for the simulator: SimHost reaches the device only through
 * port()'s open, map, ioctl and 32-bit register calls. A load follows a fixed order.
 * install_bootloader streams the bootloader and sets the tile count. begin_load attaches the
 * transport and sets up the exchange-buffer instances and CCSR. Each write_batch plus mark hands
 * over up to 64 framed tile images. finish_load then sends the all-0xFF sentinel and the final
 * mark, and end_load restores the registers and detaches the transport. Debug reads go through
 * per-tile register blocks, stopping and resuming a context around the instructions they run.
 */
#include "sim_host.hpp"

#include "idle_tile_model.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace qor_sim_test {
namespace {

constexpr std::size_t min_image = 0x4134;

void put_u32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

// Each tile owns a block of 16 word registers starting at 0x30000; for example tile 100 register 7
// is 0x30000 + 0x1900 + 0x1C = 0x3191C.
std::uint32_t debug_offset(std::uint32_t tile, std::uint32_t reg) { return 0x30000 + 0x40 * tile + 4 * reg; }

// Instances 0-7 count from 0x5404 and instances 8-15 from 0x19804, with the same 0x400 stride;
// instance 8 is 0x19804 + 0x2000 = 0x1B804.
constexpr std::uint32_t xb_register(std::uint32_t instance) {
    return (instance < 8 ? 0x5404 : 0x19804) + 0x400 * instance;
}
// Sets bit 1 and repeats the low six bits of id at bits 3, 9, 15 and 21: xb_control(0x3F) =
// 0x7FFFFFA (parked), xb_control(0) = 0x2, xb_control(1) = 0x20820A.
constexpr std::uint32_t xb_control(std::uint32_t id) {
    std::uint32_t low = id & 0x3F;
    return 2 | low << 3 | low << 9 | low << 15 | low << 21;
}

}  // namespace

PinnedBuffer::PinnedBuffer(std::size_t size) : size_(size) {
    // MAP_POPULATE faults every page in when the buffer is created. A failed mapping throws rather
    // than yielding a buffer with no memory.
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (mapping == MAP_FAILED) throw std::runtime_error("pinned buffer");
    data_ = static_cast<std::uint8_t*>(mapping);
}

PinnedBuffer::~PinnedBuffer() { ::munmap(data_, size_); }

std::vector<std::uint8_t> pattern(std::size_t length, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(length);
    // Linear congruential sequence, so the same length and seed always give the same bytes.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(state >> 16 | 1);  // never 0, so a lost byte shows
    }
    return bytes;
}

// Each frame holds the frame index in word 0, the tile in word 4, and flags in word 8 (0x08000000
// only on the last frame). Word 12 is left zero, the payload starts at byte 16, and a 16-byte 0xFF
// trailer sits at 1008.
std::vector<std::uint8_t> frame_tile(std::uint32_t tile, std::vector<std::uint8_t> image) {
    if (image.size() < min_image) image.resize(min_image);
    // Rounds up, so a partial last chunk still gets a frame; the rest of that short payload stays
    // zero because framed starts zeroed.
    std::size_t frames = (image.size() + payload_bytes - 1) / payload_bytes;
    std::vector<std::uint8_t> framed(frames * frame_bytes);
    for (std::size_t i = 0; i < frames; ++i) {
        std::uint8_t* frame = framed.data() + i * frame_bytes;
        put_u32(frame, static_cast<std::uint32_t>(i));
        put_u32(frame + 4, tile);
        put_u32(frame + 8, i + 1 == frames ? 0x08000000 : 0);
        std::size_t count = std::min(payload_bytes, image.size() - i * payload_bytes);
        std::memcpy(frame + 16, image.data() + i * payload_bytes, count);
        std::memset(frame + 1008, 0xFF, 16);
    }
    return framed;
}

std::vector<std::uint8_t> default_bootloader() {
    std::vector<std::uint8_t> bytes(0x400);
    // Only these 16 bytes are nonzero; the rest of the 0x400 bytes make the bootloader a whole
    // KiB, which install_bootloader counts in kib.
    const std::uint32_t words[] = {0x30F13004, 0x3F000002, 0x3E000000, 0x314C4251};
    std::memcpy(bytes.data(), words, sizeof words);
    return bytes;
}

qor_sim::SimulatorOptions idle_options(ModelProbe* probe) {
    qor_sim::SimulatorOptions options;
    // Each time a model is built, the probe is overwritten with it and its SRAM service, so one
    // probe follows whichever model was built last.
    options.tile_model = [probe](qor_sim::TileServices services) -> std::unique_ptr<qor_sim::TileModel> {
        auto model = std::make_unique<qor_sim::IdleTileModel>();
        if (probe) *probe = ModelProbe{&services.sram, model.get()};
        return model;
    };
    return options;
}

SimHost::SimHost(qor_sim::SimulatorOptions options) : simulator_(std::move(options)) {}

int SimHost::open_window(const char* path) {
    // Only opens and maps; open_device adds attach and set_id, since requests before attach are
    // refused with -EBADFD.
    handle_ = port().open(port().context, path, O_RDWR | O_CLOEXEC);
    EXPECT_GE(handle_, 1);
    EXPECT_EQ(port().map_window(port().context, handle_, 0x80000), 0);
    return handle_;
}

int SimHost::open_device(const char* path) {
    open_window(path);
    EXPECT_EQ(ioctl(request::attach, 0), 0);
    EXPECT_EQ(ioctl(request::set_id, 0), 0);
    return handle_;
}

// Replays a start-up sequence in which every ioctl must return 0 and the mailbox reply must carry
// 0x4078 in its high half. A repeated call clears context states, SRAM and CCSR but keeps
// attachments, as the load tests check.
void SimHost::initialize() {
    EXPECT_EQ(ioctl(request::stop_monitoring, 0), 0);
    std::array<std::uint32_t, 5> sent{0x4078020E, 0, 0, 0, 0};
    std::array<std::uint32_t, 5> received{};
    std::uint64_t argument[2] = {reinterpret_cast<std::uintptr_t>(sent.data()),
                                 reinterpret_cast<std::uintptr_t>(received.data())};
    EXPECT_EQ(ioctl(request::mailbox, reinterpret_cast<std::uintptr_t>(argument)), 0);
    EXPECT_EQ(received[0] & 0xFFFF0000, 0x40780000u);
    EXPECT_EQ(ioctl(request::start_monitoring, 0), 0);
    EXPECT_EQ(ioctl(request::accumulate_errors, 0), 0);
    EXPECT_EQ(ioctl(request::notify_reset, 0), 0);
    std::uint32_t zero = 0;
    EXPECT_EQ(ioctl(request::set_secondary_id, reinterpret_cast<std::uintptr_t>(&zero)), 0);
}

std::uint32_t SimHost::read(std::uint32_t offset) const { return port().read32(port().context, handle_, offset); }

void SimHost::write(std::uint32_t offset, std::uint32_t value) const {
    port().write32(port().context, handle_, offset, value);
}

int SimHost::ioctl(std::uint64_t request, std::uintptr_t argument) const {
    return port().ioctl(port().context, handle_, request, argument);
}

int SimHost::attach(std::uint32_t index, const void* address, std::uint32_t size) const {
    AttachBufferData data{index, size, reinterpret_cast<std::uintptr_t>(address)};
    return ioctl(request::attach_buffer, reinterpret_cast<std::uintptr_t>(&data));
}

bool SimHost::install_bootloader(std::span<const std::uint8_t> padded, std::uint32_t tiles) const {
    // 0x2068 is written 0 before the words stream through 0x2070, and it is read back after every
    // 32 words, e.g. 8 times for the 256 words of a 0x400-byte bootloader.
    write(0x2068, 0);
    for (std::size_t i = 0; i < padded.size() / 4; ++i) {
        std::uint32_t word;
        std::memcpy(&word, padded.data() + 4 * i, 4);
        write(0x2070, word);
        if (i % 32 == 31) read(0x2068);
    }
    // For 0x400 bytes, kib is 1 and load_pointer is (256 - 1) & 0x3F = 63, so the first command
    // writes 0x2000400 to 0x206C and 0x10013F to 0x2068.
    std::uint32_t kib = static_cast<std::uint32_t>(padded.size() / 1024);
    std::uint32_t load_pointer = (static_cast<std::uint32_t>(padded.size()) / 4 - 1) & 0x3F;
    write(0x206C, 0x2000000 | kib << 10);
    write(0x2068, load_pointer | 0x100100);
    // If bit 8 of 0x2068 still reads set after a command, the install stops and returns false.
    if (read(0x2068) & 0x100) return false;
    write(0x206C, kib | 0x209C000);
    // The value tiles - 1 goes in from bit 9, so 64 tiles writes 63 << 9 | 0x100 | 63 = 0x7F3F.
    write(0x2068, (tiles - 1) << 9 | 0x100 | load_pointer);
    return !(read(0x2068) & 0x100);
}

void SimHost::begin_load(PinnedBuffer& transport) const {
    // The transport becomes attachment 0, which a batch mark requires to be present.
    write(attach_enable, 0x800);
    EXPECT_EQ(attach(0, transport.data(), static_cast<std::uint32_t>(transport.size())), 0);
    std::uint32_t saved = read(ccsr);
    // Parks all 16 instances, clears CCSR bits 1 and 10 (0x402) and reads CCSR back, then unparks
    // only instances 0-7 with 0x2. Instances 8-15 stay parked; a batch mark checks exactly this
    // state.
    for (std::uint32_t i = 0; i < 16; ++i) write(xb_register(i), xb_control(0x3F));
    write(ccsr, saved & ~0x402u);
    read(ccsr);
    for (std::uint32_t i = 0; i < 8; ++i) write(xb_register(i), xb_control(i / 8));
}

// Bytes below 0x1000 hold one 8-byte descriptor per slot: frame offset, then count in 1024-byte
// units. Frames follow back to back, so with 17-frame slots slot 1 starts at 0x1000 + 17 * 1024 =
// 0x5400.
void SimHost::write_batch(PinnedBuffer& transport, std::span<const TileImage> images) {
    std::memset(transport.data(), 0, transport.size());
    std::size_t cursor = 0x1000;
    for (std::size_t slot = 0; slot < images.size(); ++slot) {
        std::vector<std::uint8_t> framed = frame_tile(images[slot].tile, images[slot].bytes);
        // With 64 slots the descriptors end at 0x200, and the memset leaves every byte from there
        // up to 0x1000 zero.
        put_u32(transport.data() + 8 * slot, static_cast<std::uint32_t>(cursor));
        put_u32(transport.data() + 8 * slot + 4, static_cast<std::uint32_t>(framed.size() / 1024));
        std::memcpy(transport.data() + cursor, framed.data(), framed.size());
        cursor += framed.size();
    }
    // The fence orders all buffer writes before the mark-register write that announces them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// A taken mark reads back with its low 16 bits zero, while a refused one keeps its value.
bool SimHost::mark(std::uint32_t value) const {
    write(mark_register, value);
    return (read(mark_register) & 0xFFFF) == 0;
}

// The all-0xFF transport is the execute sentinel, announced with mark 1. The final mark is sent
// only if the sentinel is taken, and end_load runs either way.
bool SimHost::finish_load(PinnedBuffer& transport, std::uint32_t final_mark) const {
    std::memset(transport.data(), 0xFF, transport.size());
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const bool started = mark(1) && mark(final_mark);
    end_load();
    return started;
}

void SimHost::end_load() const {
    // Primaries 0-7 get 0x2 and guards 8-15 get 0x20820A. CCSR returns to 0x402, and detaching
    // attachment 0 lets the transport be unmapped afterwards.
    for (std::uint32_t i = 0; i < 16; ++i) write(xb_register(i), xb_control(i / 8));
    write(ccsr, 0x402);
    read(ccsr);
    ioctl(request::detach_buffer, 0);
}

bool SimHost::load(std::span<const TileImage> images) {
    // The bootloader is installed for exactly images.size() tiles, the count the sentinel compares
    // with the tiles loaded.
    if (!install_bootloader(default_bootloader(), static_cast<std::uint32_t>(images.size()))) return false;
    PinnedBuffer transport(transport_bytes);
    begin_load(transport);
    // Each 64-image batch needs its own accepted mark. On a refusal end_load detaches the
    // transport before it is unmapped on return.
    for (std::size_t first = 0; first < images.size(); first += 64) {
        write_batch(transport, images.subspan(first, 64));
        if (!mark()) {
            end_load();
            return false;
        }
    }
    // The final mark is images.size() / 64, e.g. 23 for 1472 tiles, matching the batches sent.
    return finish_load(transport, static_cast<std::uint32_t>(images.size() / 64));
}

// Register 0 holds two state bits per context, context 0 lowest, so 1 means context 0 in state 1
// and all others in state 0.
std::uint32_t SimHost::context_states(std::uint32_t tile) const { return read(debug_offset(tile, 0)); }

// Writes 6 to register 9, the context to register 4 and the instruction word to register 3, then
// reads status from register 8. Bit 3 must be clear, and the low three bits are returned; callers
// expect 0.
std::uint32_t SimHost::execute(std::uint32_t tile, std::uint32_t context, std::uint32_t word) const {
    write(debug_offset(tile, 9), 6);
    write(debug_offset(tile, 4), context);
    write(debug_offset(tile, 3), word);
    std::uint32_t status = read(debug_offset(tile, 8));
    EXPECT_EQ(status & 0x8, 0u) << "busy bit";
    return status & 7;
}

// Device::with_tile_context: stop a context that is not quiescent, run the
// reads, put the stop mask back and resume what was stopped here.
namespace {
template <typename Operation>
std::uint32_t with_tile_context(const SimHost& host, std::uint32_t tile, std::uint32_t context,
                                bool inactive_is_quiescent, Operation operation) {
    // A context's state is bits 2c and 2c+1 of register 0, where 2 or 3 counts as stopped;
    // register 1 holds the stop mask.
    std::uint32_t mask = 1u << context;
    std::uint32_t previous = host.read(debug_offset(tile, 1));
    auto state = [&] { return host.read(debug_offset(tile, 0)) >> (2 * context) & 3; };
    std::uint32_t now = state();
    // When inactive_is_quiescent is set, a context in state 0 is read without being stopped.
    bool quiescent = now >= 2 || (inactive_is_quiescent && now == 0);
    if (!quiescent) {
        host.write(debug_offset(tile, 1), previous | mask);
        int reads = 0;
        // The state is polled at most 100 times; a context that never stops fails the test and
        // yields 0.
        while (state() < 2) {
            if (++reads == 100) {
                ADD_FAILURE() << "context never stopped";
                return 0;
            }
        }
    }
    std::uint32_t result = operation();
    if (!quiescent) {
        host.write(debug_offset(tile, 1), previous);
        // Register 6 takes the resume mask, and only a context this call stopped is resumed; one
        // already in the previous mask stays stopped.
        if (!(previous & mask)) host.write(debug_offset(tile, 6), mask);
    }
    return result;
}
}  // namespace

std::uint32_t SimHost::read_tile_word(std::uint32_t tile, std::uint32_t context, std::uint32_t address) const {
    // Worker contexts in state 0 are read as they are, but context 0 is stopped first unless
    // already stopped. The address goes into register 7, and the word comes back there.
    return with_tile_context(*this, tile, context, context != 0, [&] {
        write(debug_offset(tile, 7), address);
        for (std::uint32_t word : {0x41010070u, 0x01F01000u, 0x43008070u}) EXPECT_EQ(execute(tile, context, word), 0u);
        return read(debug_offset(tile, 7));
    });
}

std::uint32_t SimHost::read_pc(std::uint32_t tile, std::uint32_t context) const {
    // A pc read stops any context in state 0 or 1 first, whatever its number.
    return with_tile_context(*this, tile, context, false, [&] {
        for (std::uint32_t word : {0x41000000u, 0x43008070u}) EXPECT_EQ(execute(tile, context, word), 0u);
        return read(debug_offset(tile, 7));
    });
}

}  // namespace qor_sim_test
