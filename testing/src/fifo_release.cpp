#include <qor/testing/fifo_release.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace qor_testing {

using namespace std::chrono_literals;

FifoRelease::FifoRelease(std::filesystem::path fifo, std::chrono::seconds grace, Waiting waiting)
    : watcher_([this, fifo = std::move(fifo), grace, waiting] { watch(fifo, grace, waiting); }) {}

FifoRelease::~FifoRelease() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_requested_.notify_one();
  watcher_.join();
}

void FifoRelease::watch(std::filesystem::path fifo, std::chrono::seconds grace, Waiting waiting) {
  std::unique_lock lock(mutex_);
  if (stop_requested_.wait_for(lock, grace, [this] { return stop_; })) return;
  if (waiting == Waiting::Reader) {
    release_reader(fifo, lock);
  } else {
    release_writer(fifo, lock);
  }
}

// Opening the write end without blocking succeeds only while a reader waits;
// closing it again gives that reader an empty file.
void FifoRelease::release_reader(const std::filesystem::path& fifo, std::unique_lock<std::mutex>& lock) {
  do {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) {
      released_ = true;
      ::close(writer);
    }
  } while (!stop_requested_.wait_for(lock, 10ms, [this] { return stop_; }));
}

// A read end opened without blocking lets a waiting writer on; it is drained
// until the test ends, so that the writer never waits on a full FIFO either.
void FifoRelease::release_writer(const std::filesystem::path& fifo, std::unique_lock<std::mutex>& lock) {
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) return;
  released_ = true;
  char buffer[1 << 16];
  do {
    while (::read(reader, buffer, sizeof buffer) > 0) {
    }
  } while (!stop_requested_.wait_for(lock, 10ms, [this] { return stop_; }));
  ::close(reader);
}

}  // namespace qor_testing
