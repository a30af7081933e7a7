/*
 * Tests the helpers that write a whole buffer to a descriptor. writeAll must keep going through
 * short writes and interrupted calls, and report a failure by returning its errno value.
 * writeAllAt must write at a given offset without moving the descriptor's own position. sendAll
 * must report a peer that has closed as EPIPE rather than as a signal.
 */
#include "platform/write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

// The handler does nothing; it is installed only so that SIGUSR1 interrupts blocking calls instead
// of ending the process.
void ignoreSignal(int) {}

// Reads the pipe to its end, slowly at first, so the writer meets a full pipe.
std::string drain(int fd) {
  std::string got;
  char block[4096];
  for (;;) {
    // The reader sleeps only until 256 KiB have arrived, so at first it is slower than the writer
    // and the pipe fills; the writer then blocks, and the signals have a call to interrupt.
    if (got.size() < 256 * 1024) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Zero means the write end was closed after writeAll returned; any other read error also ends
    // the drain with what was gathered.
    if (n <= 0) {
      return got;
    }
    got.append(block, static_cast<std::size_t>(n));
  }
}

TEST(WriteAll, EveryByteArrivesThroughShortWritesAndSignals) {
  // A handler without SA_RESTART: a blocked write returns early, short or with EINTR.
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignoreSignal;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string bytes(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Each byte depends on its position and on its 4 KiB block, so a lost, repeated or misplaced
    // chunk makes the comparison fail.
    bytes[i] = static_cast<char>(i * 7 + i / 4096);
  }
  std::string got;
  std::thread reader([&] { got = drain(fds[0]); });
  std::atomic<bool> done{false};
  // The test thread's handle is taken so that the signals reach the thread inside writeAll.
  const pthread_t writer = ::pthread_self();
  std::thread interrupter([&] {
    while (!done) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  const int error = platform::writeAll(fds[1], bytes);
  // done must be set before the join, or the interrupter loops forever; the write end is closed
  // only afterwards, so the reader sees end of file after the last byte.
  done = true;
  interrupter.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(error, 0);
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);
}

TEST(WriteAll, AFailureIsItsErrno) {
  EXPECT_EQ(platform::writeAll(-1, std::string_view("x")), EBADF);
  EXPECT_EQ(errno, EBADF);
  const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  EXPECT_EQ(platform::writeAll(readOnly, "x", 1), EBADF);
  ::close(readOnly);
  EXPECT_EQ(platform::writeAll(-1, std::string_view()), 0) << "nothing to write is no error";
}

TEST(WriteAllAt, WritesAtItsPositionAndLeavesTheDescriptorsOwn) {
  testsupport::TempDir dir;
  const std::string file = dir.file("at");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::writeAllAt(fd, "hello", 5, 0), 0);
  EXPECT_EQ(platform::writeAllAt(fd, "XY", 2, 1), 0);
  EXPECT_EQ(platform::writeAllAt(fd, "!", 1, 7), 0);
  // The position is still 0 because each writeAllAt went to its explicit offset.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);
  // Worked: "hello" at 0, then "XY" over offsets 1 and 2 gives "hXYlo"; "!" at 7 leaves offsets 5
  // and 6 as a hole that reads back as zero bytes, 8 bytes in all.
  EXPECT_EQ(testsupport::readText(file), std::string("hXYlo\0\0!", 8));
  EXPECT_EQ(platform::writeAllAt(-1, "x", 1, 0), EBADF);
}

TEST(SendAll, APeerThatHasGoneIsEpipeNotASignal) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(platform::sendAll(pair[0], "hello"), 0);
  char got[5];
  ASSERT_EQ(::read(pair[1], got, sizeof got), 5);
  EXPECT_EQ(std::string(got, sizeof got), "hello");
  ::close(pair[1]);
  // With the peer closed, EPIPE is expected; a SIGPIPE under its default action would instead end
  // the whole test process.
  EXPECT_EQ(platform::sendAll(pair[0], "more"), EPIPE);
  ::close(pair[0]);
}

}  // namespace
