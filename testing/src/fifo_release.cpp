#include <qor/testing/fifo_release.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace qor_testing {

using namespace std::chrono_literals;

FifoRelease::FifoRelease(std::filesystem::path fifo, std::chrono::seconds grace)
    : watcher_([this, fifo = std::move(fifo), grace] { watch(fifo, grace); }) {}

FifoRelease::~FifoRelease() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_requested_.notify_one();
  watcher_.join();
}

// Opening the write end without blocking succeeds only while a reader waits;
// closing it again gives that reader an empty file.
void FifoRelease::watch(std::filesystem::path fifo, std::chrono::seconds grace) {
  std::unique_lock lock(mutex_);
  if (stop_requested_.wait_for(lock, grace, [this] { return stop_; })) return;
  do {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
      released_ = true;
      ::close(writer);
    }
  } while (!stop_requested_.wait_for(lock, 10ms, [this] { return stop_; }));
}

}  // namespace qor_testing
