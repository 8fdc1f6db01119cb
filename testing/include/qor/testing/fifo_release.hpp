// Keeps a test that must never wait on a FIFO from hanging when it does: a
// reader or writer blocked opening the FIFO (in this process or a child,
// perhaps one that blocks every signal and so could only be killed) is let go
// once a grace period has passed, and the test can see that it had to be.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace qor_testing {

class FifoRelease {
 public:
  // Who may be left waiting: a reader is given an empty file; a writer is
  // given a reader that throws away whatever it writes.
  enum class Waiting { Reader, Writer };

  FifoRelease(std::filesystem::path fifo, std::chrono::seconds grace, Waiting waiting = Waiting::Reader);
  ~FifoRelease();
  FifoRelease(const FifoRelease&) = delete;
  FifoRelease& operator=(const FifoRelease&) = delete;

  // Whether someone was still waiting to read the FIFO after the grace period.
  bool released() const { return released_; }

 private:
  void watch(std::filesystem::path fifo, std::chrono::seconds grace, Waiting waiting);
  void release_reader(const std::filesystem::path& fifo, std::unique_lock<std::mutex>& lock);
  void release_writer(const std::filesystem::path& fifo, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable stop_requested_;
  bool stop_ = false;
  std::atomic<bool> released_ = false;
  std::thread watcher_;
};

}  // namespace qor_testing
