// The signals that end a process and may come from outside it, held back
// for as long as one of these lives, so that a run interrupted while a
// temporary file of its own has a name beside the output ends only once
// that file is renamed or removed again. A signal that came meanwhile is
// delivered as they are let go, with whatever action it has (by default the
// end of the process). Faults a process raises itself (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) are not held, and SIGKILL
// cannot be.
#pragma once

#include <signal.h>

namespace qor_platform_sdk {

class HeldSignals {
public:
    HeldSignals();
    ~HeldSignals();
    HeldSignals(HeldSignals&& other) noexcept;
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    HeldSignals& operator=(HeldSignals&&) = delete;

private:
    sigset_t previous_;
    bool held_;
};

}  // namespace qor_platform_sdk
