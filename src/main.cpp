#include <unistd.h>

#include <cstdio>

#include "run.h"

#ifndef VANTEL_VERSION
#define VANTEL_VERSION ""
#endif

int main(int argc, char** argv) {
  exporter::RegisterAtLoad();
  auto err = exporter::Run("vantel", VANTEL_VERSION, argc, argv);
  int status = 0;
  if (err) {
    std::fprintf(stderr, "%s\n", err->Text().c_str());
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Request and connection threads may still be running: end the process
  // without running destructors under them.
  _exit(status);
}
