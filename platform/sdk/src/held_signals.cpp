#include "held_signals.hpp"

#include <utility>

namespace qor_platform_sdk {

HeldSignals::HeldSignals() : previous_(), held_(true) {
    sigset_t held;
    ::sigemptyset(&held);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&held, signal);
    ::sigprocmask(SIG_BLOCK, &held, &previous_);  // fails only for a bad argument
}

HeldSignals::HeldSignals(HeldSignals&& other) noexcept
    : previous_(other.previous_), held_(std::exchange(other.held_, false)) {}

HeldSignals::~HeldSignals() {
    if (held_) ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace qor_platform_sdk
