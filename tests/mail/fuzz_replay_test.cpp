// The fuzz targets' seed inputs, replayed through the same entry functions.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "tests/support/temp_dir.h"

extern "C" int smtpReplyFuzzEntry(const std::uint8_t* data, std::size_t size);
extern "C" int mailHeaderFuzzEntry(const std::uint8_t* data, std::size_t size);

namespace {

using Entry = int (*)(const std::uint8_t*, std::size_t);

void replay(const std::string& corpus, Entry entry) {
  const std::string dir = std::string(GATEWAY_SOURCE_DIR) + "/fuzz/corpus/" + corpus;
  int inputs = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = testsupport::readText(file.path().string());
    SCOPED_TRACE(file.path().filename().string());
    EXPECT_EQ(entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
}

TEST(FuzzReplay, SmtpReplySeeds) {
  replay("smtp_reply", smtpReplyFuzzEntry);
}

TEST(FuzzReplay, MailHeaderSeeds) {
  replay("mail_header", mailHeaderFuzzEntry);
}

}  // namespace
