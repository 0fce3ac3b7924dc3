/*
 * Turns SIGINT or SIGTERM into a byte on a pipe, so HandleSignals can wait with an ordinary
 * blocking read instead of working inside the handler. The handler and HandleSignals share
 * g_signalPipe. The handler is installed only after the pipe exists, and the pipe is closed only
 * after the default action is back.
 */
#include "utils/signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "logger/logger.h"

namespace utils {
namespace {

int g_signalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int sig) {
  // The write may change errno, which the interrupted code could be relying on.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // Non-blocking: a full pipe only drops a signal that nobody waits for.
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &b, 1);
  errno = saved;
}

void setAction(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "unknown signal";
  }
}

}  // namespace

void HandleSignals(const std::function<void()>& callback) {
  if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
    logger::Errorf("signal listener failed: %v", std::string(strerror(errno)));
    return;
  }
  ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
  setAction(onStopSignal);

  unsigned char sig = 0;
  ssize_t n;
  do {
    n = ::read(g_signalPipe[0], &sig, 1);
  } while (n < 0 && errno == EINTR);

  // A failed read or end of file gives 0, which is named "unknown signal".
  logger::Infof("service received signal: %v", signalName(n == 1 ? sig : 0));
  callback();

  // From here on a further signal ends the process the default way.
  setAction(SIG_DFL);
  ::close(g_signalPipe[0]);
  ::close(g_signalPipe[1]);
  g_signalPipe[0] = g_signalPipe[1] = -1;
}

}  // namespace utils
