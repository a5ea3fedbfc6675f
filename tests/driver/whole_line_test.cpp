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
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "whole_line.h"

namespace {

// Read by the reader thread too: a lock-free atomic, which a handler may use.
std::atomic<int> gInterruptions{0};
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the handler needs a lock-free counter");

void countInterruption(int) { gInterruptions.fetch_add(1); }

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

// Reads until end of file.
std::string drain(int readEnd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t got = read(readEnd, buffer, sizeof(buffer));
    if (got > 0) {
      data.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return data;
    }
  }
}

// SIGALRM counted, without SA_RESTART, every millisecond; a pipe; SIGPIPE
// ignored.  Everything is put back afterwards.
class InterruptedWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, pipe(ends_));
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(0, sigaction(SIGALRM, &action, &previousAlarm_));
    struct sigaction ignore;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &previousPipe_));
    gInterruptions.store(0);
  }

  void TearDown() override {
    stopTimer();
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

  // Writes `line` whole from this thread into the full pipe, under the timer,
  // while a reader that takes SIGALRM never waits until the timer has fired
  // `interruptionsFirst` times (or the write has ended) and then reads
  // everything.  Returns what the reader got after the filler, and the
  // helper's result in `written`.
  std::string writeAgainstASlowReader(const std::string& line,
                                      int interruptionsFirst, bool* written) {
    const size_t filler = fill(ends_[1]);
    EXPECT_GT(filler, 0u);
    // The reader starts with SIGALRM blocked, so the signal always lands in
    // this thread and in its write.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigset_t before;
    EXPECT_EQ(0, pthread_sigmask(SIG_BLOCK, &alarm, &before));
    std::string received;
    std::atomic<bool> writerDone{false};
    std::thread reader([&] {
      // A writer that gives up early must not leave the reader waiting.
      while (gInterruptions.load() < interruptionsFirst && !writerDone.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      received = drain(ends_[0]);
    });
    EXPECT_EQ(0, pthread_sigmask(SIG_SETMASK, &before, nullptr));
    startTimer();
    *written = business_uid_holder_driver::writeWholeLine(ends_[1], line);
    stopTimer();
    writerDone.store(true);
    close(ends_[1]);
    ends_[1] = -1;
    reader.join();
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
    const std::string after = writeAgainstASlowReader(c.line, 20, &written);
    EXPECT_TRUE(written);
    EXPECT_EQ(c.line + "\n", after);
    EXPECT_GE(gInterruptions.load(), 20);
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
