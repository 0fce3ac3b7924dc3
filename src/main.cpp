#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "app/run.h"

#ifndef VANTEL_VERSION
#define VANTEL_VERSION ""
#endif

namespace {

// A probe may hold a page body of up to 10 MiB, its decoded form and an HTML
// tree for a moment, on whichever request thread ran it. glibc raises its
// mmap threshold after the first such block is freed, so later ones come
// from the thread's arena and stay resident after the probe: one hostile
// page left the process tens of megabytes heavier for good. Fixed thresholds
// keep large blocks in their own mappings, given back when freed, and let the
// arenas shrink once their top is free.
void ReturnLargeBlocks() {
  constexpr int kLargeBlock = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  mallopt(M_TRIM_THRESHOLD, kLargeBlock);
}

// Every probe of a page that does not answer holds its own connection and two
// detection requests for up to several seconds, each request a socket and the
// client's wake-up pipe. A couple of hundred such probes at once pass the
// customary soft limit of 1024 descriptors, and past it connections fail at
// once and pages read as down. The hard limit is what the operator allows.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ReturnLargeBlocks();
  RaiseOpenFileLimit();
  const utils::Status run = app::Run("vantel", VANTEL_VERSION, argc, argv);
  int status = 0;
  if (!run.Ok()) {
    std::fprintf(stderr, "%s\n", run.Error().Text().c_str());
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Request and connection threads may still be running: end the process
  // without running destructors under them.
  _exit(status);
}
