/*
 * Installs a seccomp program that loads the architecture, the call number and one argument's low
 * word, returns the given errno when every flag bit is set in that word, and allows everything
 * else. With flags 0 the masked word is 0, equal to 0, so every call of that number is refused.
 */
#include <qor/testing/refused_calls.hpp>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>

namespace qor_testing {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t this_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t this_architecture = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t this_architecture = 0;  // unknown here: nothing is refused
#endif

}  // namespace

bool calls_can_be_refused() { return this_architecture != 0; }

bool refuse_call(int call, int argument, std::uint32_t flags, int error) {
  if (!calls_can_be_refused()) return false;
  // The argument's low 32 bits, on a little-endian machine.
  const auto argument_offset = static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * argument);
  // Jump offsets count skipped instructions: a wrong architecture skips 5 and a different call
  // skips 3, both landing on ALLOW.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_architecture, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_offset),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, flags),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flags, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
  };
  const sock_fprog filter{sizeof program / sizeof program[0], program};
  // No-new-privileges is set first so a process without CAP_SYS_ADMIN may install the filter.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace qor_testing
