// Runs a program as on a file system without unnamed temporary files (vfat, some network file
// systems, kernels before 3.11): every open(2) or openat(2) asking for O_TMPFILE fails with
// EOPNOTSUPP, as such a file system answers, and openat2(2), whose flags a filter cannot read,
// is not there at all (ENOSYS), so the C library falls back to openat. Nothing else changes: the
// program is the built one, run through execv, its files and folders the real ones.
//
//   without_tmpfile PROGRAM [ARG...]   run PROGRAM so
//   without_tmpfile --probe DIR        exit 0 when O_TMPFILE in DIR is refused so, 1 otherwise
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// The low word of a syscall argument: O_TMPFILE and every open flag live there.
constexpr unsigned argument(int index) { return offsetof(seccomp_data, args) + index * sizeof(__u64); }

bool refuse_tmpfile() {
  sock_filter program[] = {
      /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      /* 2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 10, 0),  // to 15
      /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),    // else to 9
      /* 6 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(2)),
      /* 7 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, O_TMPFILE),
      /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_TMPFILE, 5, 4),     // to 14, else to 13
      /* 9 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 3),      // else to 13
      /* 10 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument(1)),
      /* 11 */ BPF_STMT(BPF_ALU | BPF_AND | BPF_K, O_TMPFILE),
      /* 12 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_TMPFILE, 1, 0),    // to 14
      /* 13 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      /* 14 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      /* 15 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: without_tmpfile PROGRAM [ARG...] | --probe DIR\n");
    return 2;
  }
  if (!refuse_tmpfile()) {
    std::fprintf(stderr, "without_tmpfile: cannot install the filter: %s\n", std::strerror(errno));
    return 2;
  }
  if (std::strcmp(argv[1], "--probe") == 0) {
    if (argc != 3) return 2;
    const int via_openat = ::openat(AT_FDCWD, argv[2], O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    const int openat_error = errno;
    const int via_open = ::open(argv[2], O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    const int open_error = errno;
    return via_openat < 0 && openat_error == EOPNOTSUPP && via_open < 0 && open_error == EOPNOTSUPP ? 0 : 1;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "without_tmpfile: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 2;
}
