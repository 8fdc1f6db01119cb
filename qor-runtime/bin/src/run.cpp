#include "run.hpp"

#include "owner_bits.hpp"

#include <qor/elf/toolchain.hpp>
#include <qor/host_e2e/files.hpp>
#include <qor/host_e2e/graph_edits.hpp>
#include <qor/host_e2e/package_check.hpp>
#include <qor/host_e2e/payload.hpp>
#include <qor/host_e2e/settings.hpp>
#include <qor/host_e2e/size_stand_in.hpp>
#include <qor/host_e2e/test_graphs.hpp>
#include <qor/host_e2e/test_mode.hpp>
#include <qor/host_e2e/temporary_directory.hpp>
#include <qor/host_e2e/transfer_check.hpp>
#include <qor/host_e2e/work_directory.hpp>
#include <qor/runtime/environment.hpp>
#include <qor/runtime/package_graph.hpp>
#include <qor/runtime/run_host.hpp>
#include <qor/runtime/tracing.hpp>

#include <fmt/format.h>

#include <cerrno>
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

// What the steps before the test settings set up.
struct RunContext {
  // Built from the SDK root; every device source is compiled with it.
  qor_elf::Toolchain toolchain;
  WorkDirectory work;
  // Empty when the context is built; filled once the static runtime compiles, then placed first
  // among every package's objects.
  Bytes runtime_object;
};

// Compiles one device source into the work directory and reads its object,
// which the tools write readable by the user under any umask. Both go through
// the held directory; its path only names the files in messages.
Outcome<Bytes> compile_object(const RunContext& context, const fs::path& source, std::string_view stem,
                              const std::vector<std::string>& flags) {
  const qor_elf::HeldDirectory work{context.work.descriptor(), context.work.path()};
  // The lambda keeps the OwnerBitsKept guard alive for the compile alone, so reading the object
  // afterwards runs outside it.
  const auto artifact = [&] {
    const OwnerBitsKept owner_bits;
    return context.toolchain.compile(source, work, stem, flags);
  }();
  if (!artifact) return fail(fmt::format("compiling {} failed: {}", quoted_path(source), artifact.error().debug()));
  // The object is read by its file name relative to the held descriptor, with tile_object_limit as
  // its size cap.
  return read_whole_file_in(work.descriptor, artifact->object.filename(), artifact->object, tile_object_limit);
}

// The graph of the selected mode, with the bytes the host sends and expects.
struct TestCase {
  qor_runtime::ExecutableGraph graph;
  Bytes input;
  Bytes expected;
};

// The direct test builds only the first `output_slices` of its output slices,
// the first `merged_slices` of them as one.
Outcome<TestCase> build_test_case(const TestSettings& settings, TestMode mode, const Bytes& payload,
                                  std::uint32_t output_slices, std::uint32_t merged_slices) {
  GraphResult graph;
  // Input and expected start as the payload itself; each mode below clears or replaces what it
  // does not use.
  TestCase test{{}, payload, payload};
  switch (mode) {
    case TestMode::ComputeRelay:
      graph = host_compute_relay_graph();
      // The relay returns one 32-bit word, so only four bytes are expected: a first word of 3
      // expects 12.
      test.expected = quadrupled_first_word(payload);
      break;
    case TestMode::DeviceToHostOnly:
      graph = d2h_only_graph(settings.bytes, settings.tile, payload);
      // Nothing is sent in this mode; the payload stays as the expected output.
      test.input.clear();
      break;
    case TestMode::InitializedExchange:
      graph = host_exchange_graph(settings.bytes, true, settings.tile, settings.remote_d2h, settings.outputs,
                                  std::nullopt);
      // The graph is converted with the payload after it is built, below; no input is sent.
      test.input.clear();
      break;
    case TestMode::MultiTile:
      if (auto distinct = require_distinct_tiles(*settings.tiles); !distinct) return std::unexpected(distinct.error());
      graph = multi_tile_host_graph(settings.bytes, *settings.tiles);
      break;
    case TestMode::Direct: {
      // A remote device-to-host output counts as an exchange; only without one is the host test
      // address read and required to succeed.
      const bool exchange = settings.exchange || settings.remote_d2h;
      std::optional<std::uint32_t> address;
      if (!exchange) {
        const auto setting = host_test_address();
        if (!setting) return std::unexpected(setting.error());
        address = *setting;
      }
      graph = host_exchange_graph_head(settings.bytes, exchange, settings.tile, settings.remote_d2h,
                                       settings.outputs, address, output_slices, merged_slices);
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

// The test case and its package.
struct PackagedTest {
  TestCase test;
  qor_package::Application package;
};

// From the payload to the package: the graph of the mode, its relocation and
// diagnostic outputs, the add kernel of the compute relay, packaging.
Outcome<PackagedTest> package_test(const RunContext& context, const TestSettings& settings, TestMode mode,
                                   const Bytes& payload, std::uint32_t output_slices, std::uint32_t merged_slices,
                                   RunProgress& progress) {
  progress.step = "building the test graph";
  auto test = build_test_case(settings, mode, payload, output_slices, merged_slices);
  if (!test) return std::unexpected(test.error());
  const auto address = host_test_address();
  if (!address) return std::unexpected(address.error());
  // The address setting is read again for every mode; only when it holds a value is the graph
  // relocated to it.
  if (*address) {
    if (auto moved = relocate_direct_host_graph(test->graph, **address); !moved) return std::unexpected(moved.error());
  }
  // Diagnostic outputs are added only when the exchange variable is set and some trace switch is
  // on.
  if (qor_runtime::environment_has("QOR_HOST_TEST_EXCHANGE") && any_trace_switch()) {
    if (auto added = add_diagnostic_outputs(test->graph, settings.bytes); !added) {
      return std::unexpected(added.error());
    }
  }

  // The static runtime object is always first; the compute relay appends its add kernel after it.
  std::vector<Bytes> objects{context.runtime_object};
  if (mode == TestMode::ComputeRelay) {
    progress.step = "compiling the add kernel";
    auto kernel = compile_object(context, device_sources / "add_u32.S", "host-compute-relay", {});
    if (!kernel) return std::unexpected(kernel.error());
    objects.push_back(std::move(*kernel));
  }
  progress.step = "packaging the graph";
  auto package = qor_runtime::package_graph(test->graph, objects);
  if (!package) return fail(fmt::format("packaging failed: {}", package.error().debug()));
  return PackagedTest{std::move(*test), std::move(*package)};
}

}  // namespace

Outcome<void> run_host_transfer_test(RunProgress& progress) {
  progress.step = "installing logging";
  qor_runtime::init_tracing();
  // A failure here ends the run before any file is read.
  const auto sdk = required_env("SORVAN_SDK_ENABLED");
  if (!sdk) return std::unexpected(sdk.error());
  const fs::path sdk_root = *sdk;
  const auto configuration_path = required_env("QOR_CONFIG");
  if (!configuration_path) return std::unexpected(configuration_path.error());
  progress.step = "reading the configuration image";
  const auto configuration = read_whole_file(*configuration_path, configuration_image_limit);
  if (!configuration) return std::unexpected(configuration.error());
  // The bootloader path is taken byte for byte, valid UTF-8 or not.
  progress.step = "reading the bootloader";
  const char* bootloader_setting = std::getenv("QOR_BOOTLOADER");
  const auto bootloader = read_whole_file(
      bootloader_setting != nullptr ? fs::path(bootloader_setting) : sdk_root / "bin/qor/tile_bootloader_qor2.elf",
      bootloader_file_limit);
  if (!bootloader) return std::unexpected(bootloader.error());
  // The device path falls back to /dev/qor0 when the variable is unset.
  const std::string device_path = qor_runtime::environment_text("QOR_DEVICE").value_or("/dev/qor0");
  progress.step = "creating the work directory";
  // The work directory is claimed in the system temporary directory, using this process's id.
  auto work = claim_work_directory(system_temporary_directory(), ::getpid());
  if (!work) return std::unexpected(work.error());

  progress.step = "compiling the static runtime";
  RunContext context{qor_elf::Toolchain::from_sdk(sdk_root), std::move(*work), {}};
  auto runtime_object = compile_object(context, device_sources / "static_runtime.S", "host-e2e", trace_flags());
  if (!runtime_object) return std::unexpected(runtime_object.error());
  context.runtime_object = std::move(*runtime_object);

  progress.step = "reading the test settings";
  const auto settings = read_test_settings();
  if (!settings) return std::unexpected(settings.error());
  const auto length = payload_length(*settings);
  if (!length) return std::unexpected(length.error());
  const auto mode = select_mode(*settings);
  if (!mode) return std::unexpected(mode.error());
  // size_stand_in may yield nothing, meaning the real sizes are packaged directly.
  const auto stand_in = size_stand_in(*settings, *mode, *length);
  if (!stand_in) return std::unexpected(stand_in.error());
  if (*stand_in) {
    // Refused here with the real run's message, or passed on to the real run.
    progress.step = "drawing the payload";
    const Bytes sample = test_payload((*stand_in)->payload_length);
    auto refused = package_test(context, *settings, *mode, sample, (*stand_in)->output_slices,
                                (*stand_in)->merged_slices, progress);
    if (!refused) return std::unexpected(refused.error());
  }
  progress.step = "drawing the payload";
  const bool after_packaging = draws_payload_after_packaging(*mode);
  // When the mode draws after packaging, the package is built from an empty payload and the real
  // bytes come later.
  const Bytes payload = test_payload(after_packaging ? 0 : *length);
  // The real run builds all settings->outputs slices with none merged.
  auto packaged = package_test(context, *settings, *mode, payload, settings->outputs, 0, progress);
  if (!packaged) return std::unexpected(packaged.error());
  if (after_packaging) {
    // The several-tiles test sends its payload and expects it back.
    progress.step = "drawing the payload";
    packaged->test.input = test_payload(*length);
    packaged->test.expected = packaged->test.input;
  }
  const auto& [test, package] = *packaged;

  // The package file is written before any check or device run, so it exists even when those fail.
  if (const char* package_file = std::getenv("QOR_HOST_TEST_PACKAGE")) {
    progress.step = "writing the package file";
    if (auto written = write_package_file(package, package_file); !written) return std::unexpected(written.error());
  }
  if (*mode == TestMode::DeviceToHostOnly) {
    const auto& outputs = test.graph.host_outputs;
    if (outputs.empty() || outputs.front().slices.empty()) return fail("package check: the graph has no host output");
    // Before the device run, the first slice of the first host output is checked against the
    // expected bytes in the package.
    if (auto checked = check_preloaded_output(package, outputs.front().slices.front(), test.expected); !checked) {
      return std::unexpected(checked.error());
    }
  }

  progress.step = "running the package on the device";
  // test.input is empty for the modes that only receive.
  const auto output = qor_runtime::run_host(package, *bootloader, *configuration, device_path, test.input);
  if (!output) return fail(fmt::format("the device run failed: {}", output.error().debug()));
  // A run that succeeds but returns other bytes still fails here.
  if (auto equal = assert_transfer_eq(*output, test.expected); !equal) return std::unexpected(equal.error());

  // A report that does not reach its reader is no pass.
  progress.step = "writing the report line";
  // errno is cleared so a failed write reports its own error, or EIO when it set none.
  errno = 0;
  // std::endl flushes, so a write that fails shows in the stream state checked next.
  std::cout << fmt::format("hostBytes={} h2d=PASS exchange={} d2h=PASS", output->size(),
                           reports_exchange(*settings) ? "PASS" : "SKIP")
            << std::endl;
  if (!std::cout) {
    return fail(fmt::format("cannot write the report line: {}", os_error_debug(errno != 0 ? errno : EIO)));
  }
  // remove is called only on success; an early return skips this call.
  context.work.remove();
  return {};
}

}  // namespace qor_host_e2e
