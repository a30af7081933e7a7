// The rule of a mail's size on its own: MaxMailBytes against the estimate, and the
// reasons a job is held for.
#include "ostrel/mail_size.h"

#include <gtest/gtest.h>

namespace {

// A limit of zero means no limit: even ~0ull, the largest 64-bit size, is not exceeded, and
// dataCap() is 0 too.
TEST(MailSize, NoLimitAdmitsEverySize) {
  const MailSizeLimit none(0);
  EXPECT_FALSE(none.exceeds(0));
  EXPECT_FALSE(none.exceeds(~0ull));
  EXPECT_EQ(none.dataCap(), 0u);
}

// exceeds() is a strict greater-than: 10000 passes a limit of 10000, but 10001 does not.
TEST(MailSize, TheLimitItselfIsWithinIt) {
  const MailSizeLimit limit(10000);
  EXPECT_FALSE(limit.exceeds(10000));
  EXPECT_TRUE(limit.exceeds(10001));
  EXPECT_EQ(limit.dataCap(), mailDataCap(10000));
  // The data cap lies above the limit: 10000 + 1250 + 65536 = 76786, the same figure that the grew
  // reason below quotes.
  EXPECT_EQ(mailDataCap(10000), 10000u + 1250 + 64 * 1024);
}

TEST(MailSize, ReasonsNameBothSizes) {
  const MailSizeLimit limit(10000);
  EXPECT_EQ(limit.reason(27266, false),
            "the mail would take about 27,266 bytes, more than MaxMailBytes allows (10,000 "
            "bytes); send a smaller document or raise MaxMailBytes, then retry the job");
  EXPECT_EQ(limit.reason(1234567, true).rfind("the mail would take at least 1,234,567 bytes", 0),
            0u);
  EXPECT_EQ(limit.grewReason("the mail grew beyond 76786 bytes while it was sent"),
            "the mail grew beyond 76786 bytes while it was sent, more than MaxMailBytes allows "
            "(10,000 bytes); send a smaller document or raise MaxMailBytes, then retry the job");
}

}  // namespace
