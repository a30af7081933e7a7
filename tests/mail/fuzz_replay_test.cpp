// The fuzz targets' seed inputs, replayed through the same entry functions.
#include "tests/support/fuzz_replay.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

extern "C" int smtpReplyFuzzEntry(const std::uint8_t* data, std::size_t size);
extern "C" int mailHeaderFuzzEntry(const std::uint8_t* data, std::size_t size);

namespace {

void replay(const std::string& corpus, testsupport::FuzzEntry entry) {
  testsupport::replayFuzzSeeds(GATEWAY_SOURCE_DIR, corpus, entry);
}

TEST(FuzzReplay, SmtpReplySeeds) {
  replay("smtp_reply", smtpReplyFuzzEntry);
}

TEST(FuzzReplay, MailHeaderSeeds) {
  replay("mail_header", mailHeaderFuzzEntry);
}

}  // namespace
