// How walking to the temporary directory grows with the depth it stands at:
// a TMPDIR written with 10,000 extra "s/.." steps below a directory 10 and
// 400 levels deep, named from the root or through the current directory's
// link in /proc. Each directory is judged once per walk, so the same steps
// should cost about the same at both depths (goal: within 1.5 times).
#include <qor/host_e2e/temporary_directory.hpp>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace qor_bench {
namespace {

namespace fs = std::filesystem;

constexpr int detours = 10000;

// `depth` private directories below a private directory in the system's
// temporary directory, with "s" below the deepest; removed when it goes.
class DeepTree {
 public:
  explicit DeepTree(int depth) : top_(fs::temp_directory_path() / ("qor-walk-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(top_);
    bottom_ = top_;
    for (int level = 0; level < depth; ++level) bottom_ /= "d";
    fs::create_directories(bottom_ / "s");
    for (fs::path path = bottom_ / "s"; path != top_.parent_path(); path = path.parent_path()) {
      fs::permissions(path, fs::perms::owner_all);
    }
  }
  ~DeepTree() { fs::remove_all(top_); }
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;

  const fs::path& bottom() const { return bottom_; }

 private:
  fs::path top_;
  fs::path bottom_;
};

std::string with_detours(std::string path) {
  for (int step = 0; step < detours; ++step) path += "/s/..";
  return path;
}

void walk_repeatedly(benchmark::State& state, const fs::path& setting) {
  for (auto _ : state) {
    auto walked = qor_host_e2e::open_temporary_directory(setting);
    if (!walked) return state.SkipWithError(walked.error().message.c_str());
    benchmark::DoNotOptimize(walked->descriptor.get());
  }
  state.counters["depth"] = static_cast<double>(state.range(0));
  state.counters["steps"] = detours;
}

void TemporaryDirectoryWalkFromTheRoot(benchmark::State& state) {
  const DeepTree tree(static_cast<int>(state.range(0)));
  walk_repeatedly(state, with_detours(tree.bottom().string()));
}

void TemporaryDirectoryWalkThroughProc(benchmark::State& state) {
  const DeepTree tree(static_cast<int>(state.range(0)));
  const fs::path started_in = fs::current_path();
  fs::current_path(tree.bottom());
  walk_repeatedly(state, with_detours("/proc/self/cwd"));
  fs::current_path(started_in);
}

BENCHMARK(TemporaryDirectoryWalkFromTheRoot)->Arg(10)->Arg(400)->Unit(benchmark::kMillisecond);
BENCHMARK(TemporaryDirectoryWalkThroughProc)->Arg(10)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench
