// Watches the machine while a step's tests run, and tells afterwards whether
// a test that took far longer than it should was held up by the machine as a
// whole rather than by what it tested.
//
//   freeze_witness LOG
//
// Runs until SIGTERM or SIGINT, or until its parent ends.  Every 100 ms it wakes (locked in memory and,
// when allowed, at a real-time priority, so that neither the disk nor the
// other processes can hold it back) and reads the monotonic clock and the
// kernel's pressure totals.  It appends to LOG
//   - "gap": the clock moved on by more than 1 s between two wake-ups: every
//     process of the machine stood still (the virtual machine was not run, or
//     its clock jumped);
//   - "io" / "memory": an episode of at least 1 s in which every runnable
//     process of the machine waited for the disk, or for memory, at the same
//     time (the "full" line of /proc/pressure), with its length and stall;
// and, on its way out, one line "summary" with the longest gap and the
// longest episode of each kind.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

constexpr int64_t kTickNs = 100 * 1000 * 1000;
constexpr int64_t kGapNs = 1000 * 1000 * 1000;
// A tick in which the whole machine waited this much (µs of "full" stall per
// 100 ms) belongs to an episode.
constexpr int64_t kEpisodeTickUs = 50 * 1000;
constexpr int64_t kEpisodeReportUs = 1000 * 1000;

volatile sig_atomic_t gStop = 0;

void onStop(int) { gStop = 1; }

int64_t nowNs(clockid_t clock) {
  timespec value{};
  clock_gettime(clock, &value);
  return static_cast<int64_t>(value.tv_sec) * 1000000000 + value.tv_nsec;
}

// The "total=" of the "full" line of /proc/pressure/NAME, in µs; -1 when the
// kernel keeps no such account.
int64_t fullStallUs(const char* name) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/pressure/%s", name);
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return -1;
  char text[512];
  ssize_t length;
  do {
    length = read(descriptor, text, sizeof(text) - 1);
  } while (length < 0 && errno == EINTR);
  close(descriptor);
  if (length <= 0) return -1;
  text[length] = '\0';
  const char* full = strstr(text, "full ");
  const char* total = full == nullptr ? nullptr : strstr(full, "total=");
  if (total == nullptr) return -1;
  return strtoll(total + 6, nullptr, 10);
}

struct Episode {
  const char* name;
  int64_t previousUs = -1;
  int64_t startNs = 0;   // 0: no episode running
  int64_t stalledUs = 0;
  int64_t lastNs = 0;
  int64_t longestUs = 0;
};

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

void logLine(FILE* log, const std::string& line) {
  fprintf(log, "freeze-witness: %s\n", line.c_str());
  fflush(log);
}

void endEpisode(FILE* log, Episode& episode) {
  if (episode.startNs != 0 && episode.stalledUs >= kEpisodeReportUs) {
    char line[256];
    snprintf(line, sizeof(line),
             "%s: every process waited %.1f s within %.1f s, from monotonic %.1f",
             episode.name, static_cast<double>(episode.stalledUs) / 1e6,
             seconds(episode.lastNs - episode.startNs), seconds(episode.startNs));
    logLine(log, line);
  }
  episode.longestUs = std::max(episode.longestUs, episode.stalledUs);
  episode.startNs = 0;
  episode.stalledUs = 0;
}

void tickEpisode(FILE* log, Episode& episode, int64_t now) {
  const int64_t total = fullStallUs(episode.name);
  if (total < 0 || episode.previousUs < 0) {
    episode.previousUs = total;
    return;
  }
  const int64_t stalled = total - episode.previousUs;
  episode.previousUs = total;
  if (stalled >= kEpisodeTickUs) {
    if (episode.startNs == 0) episode.startNs = now;
    episode.stalledUs += stalled;
    episode.lastNs = now;
  } else if (episode.startNs != 0) {
    endEpisode(log, episode);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: freeze_witness LOG\n");
    return 2;
  }
  // Ends with the script that started it, however that ends.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  FILE* log = fopen(argv[1], "ae");
  if (log == nullptr) {
    fprintf(stderr, "freeze_witness: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  struct sigaction stop;
  memset(&stop, 0, sizeof(stop));
  stop.sa_handler = onStop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  // Best effort: without them a busy or stalled disk may delay the witness
  // itself, which then reports a gap that other processes may not have had.
  const bool locked = mlockall(MCL_CURRENT | MCL_FUTURE) == 0;
  sched_param priority{};
  priority.sched_priority = 1;
  const bool realTime = sched_setscheduler(0, SCHED_FIFO, &priority) == 0;

  Episode io{"io"};
  Episode memory{"memory"};
  int64_t previous = nowNs(CLOCK_MONOTONIC);
  int64_t longestGap = 0;
  tickEpisode(log, io, previous);
  tickEpisode(log, memory, previous);
  while (!gStop) {
    timespec tick{0, kTickNs};
    nanosleep(&tick, nullptr);  // an interruption only shortens one tick
    const int64_t now = nowNs(CLOCK_MONOTONIC);
    const int64_t gap = now - previous - kTickNs;
    previous = now;
    longestGap = std::max(longestGap, gap);
    if (gap > kGapNs) {
      char line[256];
      snprintf(line, sizeof(line),
               "gap: nothing ran for %.1f s, until monotonic %.1f (real time %.0f)",
               seconds(gap), seconds(now), seconds(nowNs(CLOCK_REALTIME)));
      logLine(log, line);
    }
    tickEpisode(log, io, now);
    tickEpisode(log, memory, now);
  }
  endEpisode(log, io);
  endEpisode(log, memory);
  char line[256];
  snprintf(line, sizeof(line),
           "summary: longest gap %.1f s, longest io stall %.1f s, longest memory stall "
           "%.1f s%s%s",
           seconds(std::max<int64_t>(longestGap, 0)), static_cast<double>(io.longestUs) / 1e6,
           static_cast<double>(memory.longestUs) / 1e6, locked ? "" : " (not locked in memory)",
           realTime ? "" : " (no real-time priority)");
  logLine(log, line);
  fclose(log);
  return 0;
}
