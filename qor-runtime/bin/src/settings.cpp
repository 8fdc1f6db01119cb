/*
 * Reads the host test's settings from environment variables. read_setting turns an absent variable
 * into none so the caller can pick a default, and a malformed one into a failure that names the
 * variable. read_test_settings gathers the values into TestSettings and rejects combinations it
 * cannot run. payload_length and reports_exchange derive values from that result, and trace_flags
 * turns each switch that is set into a -D flag.
 */
#include <qor/host_e2e/settings.hpp>

#include <qor/host_e2e/number_parse.hpp>
#include <qor/runtime/environment.hpp>

#include <fmt/format.h>

#include <limits>

namespace qor_host_e2e {
namespace {

using qor_runtime::environment_has;
using qor_runtime::environment_text;

// The parsed value of the variable, none when it is absent or not UTF-8; a
// parse error becomes "<message>: <parse error debug form>".
template <class Parse>
auto read_setting(const char* name, Parse parse, const char* message)
    -> Outcome<std::optional<typename decltype(parse(std::string_view{}))::value_type>> {
  const auto text = environment_text(name);
  if (!text) return std::nullopt;
  auto value = parse(*text);
  if (!value) return fail(fmt::format("{}: {}", message, value.error().debug()));
  return std::move(*value);
}

}  // namespace

// Unlike read_setting, absence here is a failure, worded as "<name> is required".
Outcome<std::string> required_env(const char* name) {
  auto text = environment_text(name);
  if (!text) return fail(fmt::format("{} is required", name));
  return std::move(*text);
}

Outcome<std::optional<std::uint32_t>> host_test_address() {
  return read_setting("QOR_HOST_TEST_ADDRESS", parse_hex_address, "QOR_HOST_TEST_ADDRESS must be hexadecimal");
}

// Only a switch's presence counts, not its value. The flags keep the order of trace_switches, so a
// set switch NAME gives "-DNAME".
std::vector<std::string> trace_flags() {
  std::vector<std::string> flags;
  for (const char* name : trace_switches) {
    if (environment_has(name)) flags.push_back(std::string("-D") + name);
  }
  return flags;
}

bool any_trace_switch() { return !trace_flags().empty(); }

Outcome<TestSettings> read_test_settings() {
  TestSettings settings;
  const auto bytes = read_setting("QOR_HOST_TEST_BYTES", parse_decimal_u32, "QOR_HOST_TEST_BYTES must be an integer");
  if (!bytes) return std::unexpected(bytes.error());
  // An absent variable means 64 bytes per slice.
  settings.bytes = bytes->value_or(64);
  settings.exchange = environment_has("QOR_HOST_TEST_EXCHANGE");
  settings.remote_d2h = environment_has("QOR_HOST_TEST_REMOTE_D2H");
  const auto outputs =
      read_setting("QOR_HOST_TEST_OUTPUTS", parse_decimal_u32, "QOR_HOST_TEST_OUTPUTS must be an integer");
  if (!outputs) return std::unexpected(outputs.error());
  settings.outputs = outputs->value_or(1);
  auto tiles = read_setting("QOR_HOST_TEST_TILES", parse_tile_list, "QOR_HOST_TEST_TILES must contain integers");
  if (!tiles) return std::unexpected(tiles.error());
  // The list stays none when the variable is absent; payload_length then counts output slices
  // instead of tiles.
  settings.tiles = std::move(*tiles);
  settings.d2h_only = environment_has("QOR_HOST_TEST_D2H_ONLY");
  settings.initialized_exchange = environment_has("QOR_HOST_TEST_INITIALIZED_EXCHANGE");
  settings.compute_relay = environment_has("QOR_HOST_TEST_COMPUTE_RELAY");

  // This is checked only after the tiles are read, so a bad tile list is reported before a zero
  // output count.
  if (settings.outputs == 0) return fail("QOR_HOST_TEST_OUTPUTS must be nonzero");
  const auto tile = read_setting("QOR_HOST_TEST_TILE", parse_decimal_u16, "QOR_HOST_TEST_TILE must be an integer");
  if (!tile) return std::unexpected(tile.error());
  // The default tile is 1 for the remote device-to-host test and 0 otherwise.
  settings.tile = tile->value_or(settings.remote_d2h ? 1 : 0);
  if (settings.outputs != 1 && (settings.exchange || settings.remote_d2h)) {
    return fail("multiple output slices are only supported by the direct host test");
  }
  return settings;
}

Outcome<std::uint32_t> payload_length(const TestSettings& settings) {
  // A given tile list decides the count, over outputs. For example, 64 bytes and 3 tiles give 192,
  // while 1 MiB and 4096 outputs give 2^32, one past the 32-bit maximum, and fail.
  const std::uint64_t count = settings.tiles ? settings.tiles->size() : settings.outputs;
  const std::uint64_t length = std::uint64_t{settings.bytes} * count;
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("payload of {} x {} bytes does not fit 32 bits", count, settings.bytes));
  }
  return static_cast<std::uint32_t>(length);
}

bool reports_exchange(const TestSettings& settings) {
  return settings.exchange || settings.remote_d2h || settings.compute_relay;
}

}  // namespace qor_host_e2e
