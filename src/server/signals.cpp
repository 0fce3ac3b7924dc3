#include "server/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "logger/logger.h"

namespace server {
namespace {

int g_signalPipe[2] = {-1, -1};
// The write end as the handler sees it: the handler may run on any thread,
// also while the listening thread takes the pipe away, so it reads the end
// through a lock-free atomic (safe in a signal handler) rather than the
// plain array.
std::atomic<int> g_signalWrite{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  const int fd = g_signalWrite.load(std::memory_order_acquire);
  // Non-blocking: a full pipe only drops a signal that nobody waits for.
  if (fd >= 0) [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  errno = saved;
}

void SetAction(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "unknown signal";
  }
}

}  // namespace

void CatchSignals() {
  if (g_signalPipe[0] >= 0) return;
  if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
    g_signalPipe[0] = g_signalPipe[1] = -1;
    logger::Errorf("signal listener failed: %v", std::string(strerror(errno)));
    return;
  }
  ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
  g_signalWrite.store(g_signalPipe[1], std::memory_order_release);
  SetAction(SIGINT, OnSignal);
  SetAction(SIGTERM, OnSignal);
  SetAction(SIGHUP, OnSignal);
}

void HandleSignals(const SignalActions& actions) {
  CatchSignals();
  if (g_signalPipe[0] < 0) return;

  for (;;) {
    unsigned char sig = 0;
    ssize_t n;
    do {
      n = ::read(g_signalPipe[0], &sig, 1);
    } while (n < 0 && errno == EINTR);
    logger::Infof("service received signal: %v", SignalName(n == 1 ? sig : 0));
    if (n == 1 && sig == SIGHUP) {
      if (actions.reload) actions.reload();
      continue;
    }
    break;
  }
  if (actions.stop) actions.stop();

  // From here on a further stop signal ends the process the default way. A
  // reload no longer means anything; the pipe must be out of the handler's
  // reach before it closes, or a late signal could write into whatever file
  // takes its number.
  SetAction(SIGINT, SIG_DFL);
  SetAction(SIGTERM, SIG_DFL);
  SetAction(SIGHUP, SIG_IGN);
  g_signalWrite.store(-1, std::memory_order_release);
  ::close(g_signalPipe[0]);
  ::close(g_signalPipe[1]);
  g_signalPipe[0] = g_signalPipe[1] = -1;
}

}  // namespace server
