// The driver's report lines under the conditions of its repeated-interruption
// scenario: an interval timer whose signal does not restart calls, and an
// output that drains slowly, here a pipe filled to the brim.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "whole_line.h"

namespace {

// The signal handler's state.  From the kRoomAfter-th signal on, the handler
// empties the pipe (its read end is non-blocking) into gDrained, so that a
// write into the full pipe finds room only after it has been interrupted
// that many times.  No second thread is needed, nor wanted: a thread joined
// after signals fails with EDEADLK under qemu-i386's user-mode emulation.
constexpr int kRoomAfter = 20;
std::atomic<int> gInterruptions{0};
std::atomic<int> gDrainFrom{-1};
std::atomic<size_t> gDrainedSize{0};
char gDrained[512 * 1024];
static_assert(std::atomic<int>::is_always_lock_free &&
                  std::atomic<size_t>::is_always_lock_free,
              "the handler needs lock-free atomics");

// Empties `readEnd` into gDrained.  Async-signal-safe.
void drainInto(int readEnd) {
  for (;;) {
    const size_t have = gDrainedSize.load();
    if (have == sizeof(gDrained)) return;
    const ssize_t got = read(readEnd, gDrained + have, sizeof(gDrained) - have);
    if (got <= 0) return;
    gDrainedSize.store(have + static_cast<size_t>(got));
  }
}

void interrupt(int) {
  const int saved = errno;
  const int drainFrom = gDrainFrom.load();
  if (gInterruptions.fetch_add(1) + 1 >= kRoomAfter && drainFrom >= 0) {
    drainInto(drainFrom);
  }
  errno = saved;
}

// Fills the pipe through `writeEnd` until no further byte fits, so that the
// next write waits for the reader.  Returns how many bytes went in.
size_t fill(int writeEnd) {
  const int flags = fcntl(writeEnd, F_GETFL);
  EXPECT_EQ(0, fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK));
  const std::string page(4096, 'f');
  size_t total = 0;
  for (size_t chunk : {page.size(), size_t{1}}) {
    for (;;) {
      const ssize_t written = write(writeEnd, page.data(), chunk);
      if (written <= 0) break;
      total += static_cast<size_t>(written);
    }
    EXPECT_EQ(EAGAIN, errno);
  }
  EXPECT_EQ(0, fcntl(writeEnd, F_SETFL, flags));
  return total;
}

// SIGALRM to interrupt(), without SA_RESTART, every millisecond; a pipe;
// SIGPIPE ignored.  Everything is put back afterwards.
class InterruptedWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, pipe(ends_));
    gInterruptions.store(0);
    gDrainFrom.store(-1);
    gDrainedSize.store(0);
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(0, sigaction(SIGALRM, &action, &previousAlarm_));
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &previousPipe_));
  }

  void TearDown() override {
    stopTimer();
    gDrainFrom.store(-1);
    sigaction(SIGALRM, &previousAlarm_, nullptr);
    sigaction(SIGPIPE, &previousPipe_, nullptr);
    for (int& end : ends_) {
      if (end >= 0) close(end);
      end = -1;
    }
  }

  static void startTimer() {
    struct itimerval timer;
    timer.it_value.tv_sec = 0;
    timer.it_value.tv_usec = 1000;
    timer.it_interval = timer.it_value;
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, nullptr));
  }

  static void stopTimer() {
    struct itimerval timer;
    memset(&timer, 0, sizeof(timer));
    setitimer(ITIMER_REAL, &timer, nullptr);
  }

  // Writes `line` whole into the full pipe under the timer, which makes room
  // only from its kRoomAfter-th signal on.  Returns what came through after
  // the filler, and the helper's result in `written`.
  std::string writeIntoTheFullPipe(const std::string& line, bool* written) {
    const size_t filler = fill(ends_[1]);
    EXPECT_GT(filler, 0u);
    const int flags = fcntl(ends_[0], F_GETFL);
    EXPECT_EQ(0, fcntl(ends_[0], F_SETFL, flags | O_NONBLOCK));
    gDrainFrom.store(ends_[0]);
    startTimer();
    *written = business_uid_holder_driver::writeWholeLine(ends_[1], line);
    stopTimer();
    // What is still in the pipe, with the handler kept out.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigset_t before;
    EXPECT_EQ(0, sigprocmask(SIG_BLOCK, &alarm, &before));
    gDrainFrom.store(-1);
    drainInto(ends_[0]);
    EXPECT_EQ(0, sigprocmask(SIG_SETMASK, &before, nullptr));
    const std::string received(gDrained, gDrainedSize.load());
    EXPECT_GE(received.size(), filler);
    EXPECT_EQ(std::string(filler, 'f'), received.substr(0, filler));
    return received.size() >= filler ? received.substr(filler) : received;
  }

  int ends_[2] = {-1, -1};
  struct sigaction previousAlarm_;
  struct sigaction previousPipe_;
};

// The condition itself: one write into the full pipe ends with EINTR at the
// timer's first signal, having written nothing.
TEST_F(InterruptedWrite, AWriteIntoAFullPipeEndsWithEintr) {
  fill(ends_[1]);
  startTimer();
  const ssize_t written = write(ends_[1], "line\n", 5);
  const int error = errno;
  stopTimer();
  EXPECT_EQ(-1, written);
  EXPECT_EQ(EINTR, error);
  EXPECT_GE(gInterruptions.load(), 1);
}

// A PASS line waits out every interruption and arrives whole, once; so does
// one longer than the pipe holds, which the kernel takes in parts.
TEST_F(InterruptedWrite, TheLineArrivesWholeAndOnce) {
  struct Case {
    const char* label;
    std::string line;
  };
  const Case cases[] = {
      {"a PASS line", "owned-writer: 1009ms PASS"},
      {"a line longer than the pipe", std::string(300000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    SetUp();
    bool written = false;
    const std::string after = writeIntoTheFullPipe(c.line, &written);
    EXPECT_TRUE(written);
    EXPECT_EQ(c.line + "\n", after);
    EXPECT_GE(gInterruptions.load(), kRoomAfter);
  }
}

// Any other failure ends the write with false rather than a loop: a closed
// descriptor, and a pipe whose reader has gone.
TEST_F(InterruptedWrite, OtherFailuresEndTheWrite) {
  const int closed = dup(ends_[1]);
  ASSERT_GE(closed, 0);
  ASSERT_EQ(0, close(closed));
  EXPECT_FALSE(business_uid_holder_driver::writeWholeLine(closed, "line"));

  close(ends_[0]);
  ends_[0] = -1;
  errno = 0;
  EXPECT_FALSE(business_uid_holder_driver::writeWholeLine(ends_[1], "line"));
  EXPECT_EQ(EPIPE, errno);
}

}  // namespace
