#include "run.hpp"

#include <qor/elf/toolchain.hpp>
#include <qor/host_e2e/files.hpp>
#include <qor/host_e2e/graph_edits.hpp>
#include <qor/host_e2e/package_check.hpp>
#include <qor/host_e2e/payload.hpp>
#include <qor/host_e2e/settings.hpp>
#include <qor/host_e2e/test_graphs.hpp>
#include <qor/host_e2e/test_mode.hpp>
#include <qor/host_e2e/transfer_check.hpp>
#include <qor/runtime/environment.hpp>
#include <qor/runtime/package_graph.hpp>
#include <qor/runtime/run_host.hpp>
#include <qor/runtime/tracing.hpp>

#include <fmt/format.h>
#include <fmt/std.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <unistd.h>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// The device sources sit in the source tree, whose place is fixed at build time.
const fs::path device_sources = QOR_DEVICE_SOURCE_DIR;

Outcome<fs::path> work_directory() {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  if (error) return fail(fmt::format("cannot find the system temporary directory: {}", os_error_debug(error.value())));
  return temporary / fmt::format("qor-stack-host-e2e-{}", ::getpid());
}

// Compiles one device source into the work directory and reads its object.
Outcome<Bytes> compile_object(const qor_elf::Toolchain& toolchain, const fs::path& source, const fs::path& work,
                              std::string_view stem, const std::vector<std::string>& flags) {
  const auto artifact = toolchain.compile(source, work, stem, flags);
  if (!artifact) return fail(fmt::format("compiling {} failed: {}", source, artifact.error().debug()));
  return read_whole_file(artifact->object);
}

// The graph of the selected mode, with the bytes the host sends and expects.
struct TestCase {
  qor_runtime::ExecutableGraph graph;
  Bytes input;
  Bytes expected;
};

Outcome<TestCase> build_test_case(const TestSettings& settings, TestMode mode, const Bytes& payload) {
  GraphResult graph;
  TestCase test{{}, payload, payload};
  switch (mode) {
    case TestMode::ComputeRelay:
      graph = host_compute_relay_graph();
      test.expected = quadrupled_first_word(payload);
      break;
    case TestMode::DeviceToHostOnly:
      graph = d2h_only_graph(settings.bytes, settings.tile, payload);
      test.input.clear();
      break;
    case TestMode::InitializedExchange:
      graph = host_exchange_graph(settings.bytes, true, settings.tile, settings.remote_d2h, settings.outputs,
                                  std::nullopt);
      test.input.clear();
      break;
    case TestMode::MultiTile:
      if (auto distinct = require_distinct_tiles(*settings.tiles); !distinct) return std::unexpected(distinct.error());
      graph = multi_tile_host_graph(settings.bytes, *settings.tiles);
      break;
    case TestMode::Direct: {
      const bool exchange = settings.exchange || settings.remote_d2h;
      std::optional<std::uint32_t> address;
      if (!exchange) {
        const auto setting = host_test_address();
        if (!setting) return std::unexpected(setting.error());
        address = *setting;
      }
      graph = host_exchange_graph(settings.bytes, exchange, settings.tile, settings.remote_d2h, settings.outputs,
                                  address);
      break;
    }
  }
  if (!graph) return fail(fmt::format("building the test graph failed: {}", graph.error().debug()));
  test.graph = std::move(*graph);
  if (mode == TestMode::InitializedExchange) {
    if (auto converted = convert_to_initialized_exchange(test.graph, payload); !converted) {
      return std::unexpected(converted.error());
    }
  }
  return test;
}

}  // namespace

Outcome<void> run_host_transfer_test() {
  qor_runtime::init_tracing();
  const auto sdk = required_env("SORVAN_SDK_ENABLED");
  if (!sdk) return std::unexpected(sdk.error());
  const fs::path sdk_root = *sdk;
  const auto configuration_path = required_env("QOR_CONFIG");
  if (!configuration_path) return std::unexpected(configuration_path.error());
  const auto configuration = read_whole_file(*configuration_path);
  if (!configuration) return std::unexpected(configuration.error());
  // The bootloader path is taken byte for byte, valid UTF-8 or not.
  const char* bootloader_setting = std::getenv("QOR_BOOTLOADER");
  const auto bootloader = read_whole_file(bootloader_setting != nullptr
                                              ? fs::path(bootloader_setting)
                                              : sdk_root / "bin/qor/tile_bootloader_qor2.elf");
  if (!bootloader) return std::unexpected(bootloader.error());
  const std::string device_path = qor_runtime::environment_text("QOR_DEVICE").value_or("/dev/qor0");
  const auto work = work_directory();
  if (!work) return std::unexpected(work.error());

  const auto toolchain = qor_elf::Toolchain::from_sdk(sdk_root);
  auto runtime_object = compile_object(toolchain, device_sources / "static_runtime.S", *work, "host-e2e", trace_flags());
  if (!runtime_object) return std::unexpected(runtime_object.error());

  const auto settings = read_test_settings();
  if (!settings) return std::unexpected(settings.error());
  const auto length = payload_length(*settings);
  if (!length) return std::unexpected(length.error());
  const Bytes payload = test_payload(*length);
  const auto mode = select_mode(*settings);
  if (!mode) return std::unexpected(mode.error());
  auto test = build_test_case(*settings, *mode, payload);
  if (!test) return std::unexpected(test.error());

  const auto address = host_test_address();
  if (!address) return std::unexpected(address.error());
  if (*address) {
    if (auto moved = relocate_direct_host_graph(test->graph, **address); !moved) return std::unexpected(moved.error());
  }
  if (qor_runtime::environment_has("QOR_HOST_TEST_EXCHANGE") && any_trace_switch()) {
    if (auto added = add_diagnostic_outputs(test->graph, settings->bytes); !added) {
      return std::unexpected(added.error());
    }
  }

  std::vector<Bytes> objects{std::move(*runtime_object)};
  if (*mode == TestMode::ComputeRelay) {
    auto kernel = compile_object(toolchain, device_sources / "add_u32.S", *work, "host-compute-relay", {});
    if (!kernel) return std::unexpected(kernel.error());
    objects.push_back(std::move(*kernel));
  }
  const auto package = qor_runtime::package_graph(test->graph, objects);
  if (!package) return fail(fmt::format("packaging failed: {}", package.error().debug()));

  if (const char* package_file = std::getenv("QOR_HOST_TEST_PACKAGE")) {
    if (auto written = write_package_file(*package, package_file); !written) return std::unexpected(written.error());
  }
  if (*mode == TestMode::DeviceToHostOnly) {
    const auto& outputs = test->graph.host_outputs;
    if (outputs.empty() || outputs.front().slices.empty()) return fail("package check: the graph has no host output");
    if (auto checked = check_preloaded_output(*package, outputs.front().slices.front(), test->expected); !checked) {
      return std::unexpected(checked.error());
    }
  }

  const auto output = qor_runtime::run_host(*package, *bootloader, *configuration, device_path, test->input);
  if (!output) return fail(fmt::format("the device run failed: {}", output.error().debug()));
  if (auto equal = assert_transfer_eq(*output, test->expected); !equal) return std::unexpected(equal.error());

  std::cout << fmt::format("hostBytes={} h2d=PASS exchange={} d2h=PASS", output->size(),
                           reports_exchange(*settings) ? "PASS" : "SKIP")
            << std::endl;
  std::error_code ignored;
  fs::remove_all(*work, ignored);
  return {};
}

}  // namespace qor_host_e2e
