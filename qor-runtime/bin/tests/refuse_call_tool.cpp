// refuse-call CALL ERROR PROGRAM [ARGUMENT...]: runs the program where the
// system call numbered CALL always fails with the error numbered ERROR, as
// on a kernel that lacks the call (statx before Linux 4.11: ENOSYS).
#include <qor/testing/refused_calls.hpp>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: refuse-call CALL ERROR PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  if (!qor_testing::refuse_call(std::atoi(argv[1]), 0, 0, std::atoi(argv[2]))) {
    std::perror("refuse-call: seccomp");
    return 125;
  }
  ::execv(argv[3], argv + 3);
  std::perror("refuse-call: exec");
  return 127;
}
