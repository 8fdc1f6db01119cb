// What the driver passes to the kernel driver and relies on: the request
// numbers with their argument records, the size of the configuration window
// and the registers that more than one protocol shares.
#pragma once

#include <array>
#include <cstdint>

namespace qor_driver {

namespace request {
inline constexpr std::uint64_t attach_qor = 0xC008ED0A;
inline constexpr std::uint64_t set_qor_id = 0xC008ED0E;
inline constexpr std::uint64_t stop_monitoring = 0xED22;
inline constexpr std::uint64_t icu_mailbox = 0xC008ED1F;
inline constexpr std::uint64_t start_monitoring = 0xED23;
inline constexpr std::uint64_t accumulate_errors = 0xED24;
inline constexpr std::uint64_t notify_reset = 0x4004ED2D;
inline constexpr std::uint64_t set_secondary_qor_id = 0x4008ED2F;
inline constexpr std::uint64_t attach_host_buffer = 0xC008ED0B;
inline constexpr std::uint64_t detach_host_buffer = 0xC008ED0C;
inline constexpr std::uint64_t detach_all_host_buffers = 0xED12;
}  // namespace request

// The configuration window: mapped shared from offset 0 of the device node and
// reached only by 32-bit accesses at 4-aligned offsets.
inline constexpr std::uint32_t config_window_size = 0x80000;
inline constexpr std::uint32_t last_config_offset = config_window_size - 4;

namespace reg {
// The host writes a mark; the device takes it by making the low 16 bits read 0.
inline constexpr std::uint32_t hsp_mark = 0x302C;
// Host call handshake: wait for 0, write 1, wait for 0 again.
inline constexpr std::uint32_t host_call_handshake = 0x3030;
// Written 0x800 before every host buffer attachment.
inline constexpr std::uint32_t attach_enable = 0x3044;
inline constexpr std::uint32_t attach_enable_value = 0x800;
}  // namespace reg

// Records handed to the kernel driver by address (little-endian, no padding).
struct MailboxMessage {
  std::array<std::uint32_t, 5> words{};
};

struct MailboxArgument {
  std::uint64_t sent;      // address of the request message
  std::uint64_t received;  // address of the response message
};

struct AttachBufferData {
  std::uint32_t index;
  std::uint32_t size;
  std::uint64_t address;
};

static_assert(sizeof(MailboxMessage) == 20);
static_assert(sizeof(MailboxArgument) == 16);
static_assert(sizeof(AttachBufferData) == 16);

}  // namespace qor_driver
