#include <qor/driver/device.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

// The mask belongs to the calling thread, so a thread of its own keeps the
// test program's main thread unaffected.
TEST(BlockDeviceInterruptSignals, BlocksEverySignalOfTheCallingThread) {
  bool succeeded = false;
  sigset_t blocked{};
  std::thread([&] {
    succeeded = qor_driver::block_device_interrupt_signals().has_value();
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  }).join();
  ASSERT_TRUE(succeeded);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGCHLD, SIGPIPE}) {
    EXPECT_EQ(sigismember(&blocked, signal), 1) << signal;
  }
}

}  // namespace
