// The shape of a mail's lines bounds what GMime would hold in memory for it: header blocks
// and the lines that may start a part, counted as the bytes stream by.
#include "common/mail_shape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string repeated(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) {
    text += line;
  }
  return text;
}

// Limits small enough to reach with short texts: 100 bytes for one header block, 300 for all
// headers together, 10 header lines in all and 5 lines that may start a part.
MailShapeLimits small() {
  MailShapeLimits limits;
  limits.headerBlockBytes = 100;
  limits.headerBytes = 300;
  limits.headerLines = 10;
  limits.boundaryLines = 5;
  return limits;
}

TEST(MailShape, EachLimitIsKeptAndNamed) {
  const std::string head = "From: a@b\r\n\r\n";
  const struct {
    const char* what;
    std::string mail;
    const char* problem;  // empty: taken
  } cases[] = {
      {"a plain mail", head + "Hello\r\n", ""},
      {"long body lines", head + std::string(100000, 'x') + "\n" + repeated("- x\n", 100), ""},
      {"five boundaries", head + repeated("--b\r\n\r\nx\r\n", 5), ""},
      {"six boundaries", head + repeated("--b\r\n\r\nx\r\n", 6),
       "more than 5 lines that may start a part"},
      {"a signature line counts", head + repeated("-- \n", 6), "lines that may start a part"},
      {"lines of one dash do not", head + repeated("-\n- -\n", 100), ""},
      {"ten header lines", repeated("X: y\n", 10) + "\n", ""},
      {"too many header lines", repeated("X: y\n", 11) + "\n", "more than 10 header lines"},
      {"header lines of the parts count", head + repeated("--b\nX: y\nX: y\nX: y\nX: y\n\n", 5),
       "more than 10 header lines"},
      {"a header block too large", "Subject: " + std::string(100, 'x') + "\n\n",
       "header block of the message is larger"},
      {"a header line that never ends", "Subject: " + std::string(1000, 'x'),
       "header block of the message is larger"},
      {"headers too large in all",
       head + repeated("--b\n" + repeated(std::string(30, 'h') + "\n", 2) + "\n", 5),
       "headers are larger than"},
      {"a body of header-like lines", head + repeated("X: y\n", 1000), ""},
  };
  for (const auto& c : cases) {
    const platform::Status status = checkMailShape(c.mail, small());
    // An empty problem means the mail must pass; otherwise the message need only contain the given
    // words.
    if (std::string(c.problem).empty()) {
      EXPECT_TRUE(status) << c.what << ": " << status.message();
    } else {
      EXPECT_FALSE(status) << c.what;
      EXPECT_NE(status.message().find(c.problem), std::string::npos)
          << c.what << ": " << status.message();
    }
  }
}

// Fed one byte at a time, the mail must get the same verdict and message as when checked at once,
// so no count may depend on where input is split; add stops at its first failure and finish runs
// only if all adds passed.
TEST(MailShape, ByteByByteIsTheSameAsAtOnce) {
  const std::string mail = "From: a@b\r\n\r\n" + repeated("--b\r\nX: y\r\n\r\nbody\r\n", 6);
  MailShape shape(small());
  platform::Status status = platform::Status::success();
  for (std::size_t i = 0; i < mail.size() && status; ++i) {
    status = shape.add(&mail[i], 1);
  }
  if (status) {
    status = shape.finish();
  }
  EXPECT_EQ(status.message(), checkMailShape(mail, small()).message());
  EXPECT_FALSE(status);
}

}  // namespace
