// A file swapped for another between the look at the path and its opening is
// never written: the seam between the two stands in for the other user.
#include <qor/host_e2e/package_file.hpp>

#include "file_text.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>

namespace qor_host_e2e {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

Outcome<void> write_new_bytes(std::ostream& output) {
  output << "new package";
  return {};
}

struct Swap {
  const char* label;
  // Makes "out" as the user had it, and "swapped" beside it.
  void (*prepare)(const fs::path& directory);
  // What ends up at "out" between the check and the open.
  void (*swap)(const fs::path& directory);
  const char* message;
};

void PrintTo(const Swap& c, std::ostream* out) { *out << c.label; }

void own_file(const fs::path& directory) { write_file(directory / "out", "old"); }
void hard_linked_file(const fs::path& directory) {
  write_file(directory / "out", "old");
  fs::create_hard_link(directory / "out", directory / "other-name");
}
void fifo(const fs::path& directory) { ASSERT_EQ(::mkfifo((directory / "out").c_str(), 0600), 0); }

void file_renamed_over(const fs::path& directory) {
  write_file(directory / "swapped", "swapped in");
  fs::rename(directory / "swapped", directory / "out");
}
void link_to_victim(const fs::path& directory) {
  fs::create_symlink("victim", directory / "swapped");
  fs::rename(directory / "swapped", directory / "out");
}

class SwappedOutputs : public ::testing::TestWithParam<Swap> {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("qor-package-file-test-" + std::to_string(::getpid()));
    fs::remove_all(directory_);
    fs::create_directories(directory_);
    write_file(directory_ / "victim", "victim");
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path directory_;
};

TEST_P(SwappedOutputs, AreNeverWritten) {
  GetParam().prepare(directory_);
  const auto entries_before = std::distance(fs::directory_iterator(directory_), fs::directory_iterator());
  const auto written = write_package_stream(directory_ / "out", write_new_bytes,
                                            [&] { GetParam().swap(directory_); });
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find(GetParam().message), std::string::npos) << written.error().message;
  EXPECT_EQ(read_file(directory_ / "victim"), "victim");
  if (fs::is_regular_file(fs::symlink_status(directory_ / "out"))) {
    EXPECT_EQ(read_file(directory_ / "out"), "swapped in");
  }
  if (fs::exists(directory_ / "other-name")) EXPECT_EQ(read_file(directory_ / "other-name"), "old");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), entries_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwappedOutputs,
    ::testing::Values(
        Swap{"OwnFileReplacedByAnother", own_file, file_renamed_over, "it was swapped for another file"},
        Swap{"OwnFileReplacedByALink", own_file, link_to_victim, "it was swapped for another file"},
        Swap{"HardLinkedFileReplacedByAnother", hard_linked_file, file_renamed_over, "it was swapped for another file"},
        Swap{"HardLinkedFileReplacedByALink", hard_linked_file, link_to_victim, "ELOOP"},
        Swap{"FifoReplacedByAFile", fifo, file_renamed_over, "it was swapped for another file"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qor_host_e2e
