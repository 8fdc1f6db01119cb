#include "held_signals.hpp"

#include <utility>

namespace qor_platform_sdk {
namespace {

// Every signal whose default action ends the process and that another
// process, a terminal or a limit sends: the real-time ones too, which end a
// process that has no handler for them.
sigset_t ending_signals() {
    sigset_t ending;
    ::sigemptyset(&ending);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ,
                             SIGVTALRM, SIGPROF, SIGIO, SIGPWR}) {
        ::sigaddset(&ending, signal);
    }
#ifdef SIGSTKFLT
    ::sigaddset(&ending, SIGSTKFLT);
#endif
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) ::sigaddset(&ending, signal);
    return ending;
}

}  // namespace

HeldSignals::HeldSignals() : previous_(), held_(true) {
    const sigset_t held = ending_signals();
    ::sigprocmask(SIG_BLOCK, &held, &previous_);  // fails only for a bad argument
}

HeldSignals::HeldSignals(HeldSignals&& other) noexcept
    : previous_(other.previous_), held_(std::exchange(other.held_, false)) {}

HeldSignals::~HeldSignals() {
    if (held_) ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace qor_platform_sdk
