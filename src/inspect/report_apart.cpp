// The figure drawn in a child process under an address-space limit.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

#include "inspect/report_figure.hpp"

namespace {

// What ended a drawing child, in words, with the address-space limit when
// one is set (the usual cause).
std::string ChildEnd(int status) {
  std::string what;
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char* name = sigabbrev_np(number);
    what = "the drawing was ended by signal " + std::to_string(number) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  } else {
    what = "the plotting library stopped the drawing (status " +
           std::to_string(WEXITSTATUS(status)) + ")";
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    what += ", most likely out of memory within the address-space limit (ulimit -v) of " +
            std::to_string(limit.rlim_cur / (rlim_t{1024} * 1024)) + " MiB";
  }
  return what;
}

}  // namespace

FigureResult DrawReportApart(const ReportFigure& figure, const FigureFile& png,
                             const FigureFile& svg, const ReportSpectra* spectra) {
  // Without an address-space limit an allocation the libraries make fails
  // only where the whole process is short (the OOM killer ends it, child or
  // not): the figure is drawn here. A child forked while other threads run
  // is sound only with an allocator that takes its locks across fork, as
  // glibc's does and AddressSanitizer's does not (a child of the sanitizer
  // build waited for ever on a lock a thread held at the fork), and the
  // sanitizer build runs without such a limit.
  struct rlimit space {};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) {
    return DrawReport(figure, png, svg, spectra);
  }
  int reason[2] = {-1, -1};
  if (::pipe2(reason, O_CLOEXEC) != 0) {
    return FigureFault{"cannot start the drawing: " + std::generic_category().message(errno)};
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    FigureFault fault{"cannot start the drawing: " + std::generic_category().message(errno)};
    ::close(reason[0]);
    ::close(reason[1]);
    return fault;
  }
  if (child == 0) {
    // The parent's handlers would take its files away: here, every signal
    // does what it does by default.
    for (int number = 1; number < NSIG; ++number) {
      struct sigaction current {};
      if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
        std::signal(number, SIG_DFL);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::close(reason[0]);
    const FigureResult drawn = DrawReport(figure, png, svg, spectra);
    if (!drawn) {
      const std::string& said = drawn.fault().reason;
      const char* text = said.c_str();
      std::size_t left = said.size();
      while (left > 0) {
        const ssize_t wrote = ::write(reason[1], text, left);
        if (wrote <= 0) break;
        text += wrote;
        left -= static_cast<std::size_t>(wrote);
      }
    }
    // No exit handlers nor destructors: the files are the parent's.
    ::_exit(drawn ? 0 : 3);
  }
  ::close(reason[1]);
  std::string told;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(reason[0], buffer, sizeof buffer);
    if (got > 0) {
      told.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(reason[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return FigureFault{"cannot follow the drawing: " + std::generic_category().message(errno)};
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const bool broke = !(WIFEXITED(status) && WEXITSTATUS(status) == 3 && !told.empty());
  return FigureFault{broke ? ChildEnd(status) : told, broke};
}
