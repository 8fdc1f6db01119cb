// qor-host-e2e when the reader of its output goes away: the write fails with
// EPIPE and the run ends with its message and exit status 101, instead of
// dying of SIGPIPE with nothing said.
#include "host_e2e_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;
using testing::expect_failure;
using testing::HostE2e;

class ReaderGoneRuns : public HostE2e {};

// `qor-host-e2e | true`: the default logging writes its lines to the closed
// pipe first; those are lost, and the report line that follows fails the run.
TEST_F(ReaderGoneRuns, ClosedPipeWithDefaultLoggingFailsAtTheReportLine) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ::close(pipe_ends[0]);
  const auto result =
      testing::run_program(QOR_E2E_PROGRAM, {}, environment({}), scratch(), std::nullopt, pipe_ends[1]);
  ::close(pipe_ends[1]);
  expect_failure(result, "cannot write the report line: Os { code: 32, kind: EPIPE");
  EXPECT_TRUE(fs::exists(work_directory(result)));
}

// The package (about 460 KB) is far more than the pipe holds, so the writer
// meets the closed FIFO whatever the timing.
TEST_F(ReaderGoneRuns, PackageFifoWhoseReaderStopsAfterTenBytes) {
  const fs::path fifo = scratch() / "app.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto read_ten_bytes = std::async(std::launch::async, [&] {
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    char bytes[10];
    std::size_t taken = 0;
    while (reader >= 0 && taken < sizeof bytes) {
      const ssize_t count = ::read(reader, bytes + taken, sizeof bytes - taken);
      if (count <= 0) break;
      taken += static_cast<std::size_t>(count);
    }
    if (reader >= 0) ::close(reader);
    return taken;
  });
  const auto result = run({{"QOR_HOST_TEST_PACKAGE", fifo.string()}});
  // A run that never opened the FIFO leaves the reader waiting in its open.
  if (const int release = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); release >= 0) ::close(release);
  EXPECT_EQ(read_ten_bytes.get(), 10u);
  expect_failure(result, "writing the package failed: Capnp(\"writing the package output failed: Broken pipe\")");
}

}  // namespace
}  // namespace qor_host_e2e
