// A short, bounded fuzz run of mail2fax's message reading and number rules inside ctest:
// their seeds and a fixed series of mutations, through the fuzz targets' entries.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fuzz/mail2fax_fuzz_entries.h"
#include "tests/support/fuzz_replay.h"

namespace {

// Flipped bits, cut and grown texts, and the pieces MIME turns on (boundaries, encoded words,
// header breaks) dropped in anywhere.
std::string mutate(const std::string& input, std::mt19937& random) {
  static const char* const pieces[] = {
      "\r\n",
      "\n\n",
      "--b\r\n",
      "--b--",
      "=?utf-8?b?",
      "?=",
      "=?x?q?=FF=00?=",
      ":",
      "\"",
      "<",
      ">",
      "@",
      "+49",
      "\x1b",
      "boundary=\"\"",
      ";",
      "\xC2\x9B",
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n",
      "begin 644 x\n",
  };
  std::string out = input;
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < steps; ++i) {
    const std::size_t at = out.empty() ? 0 : random() % (out.size() + 1);
    switch (random() % 4) {
      case 0:
        if (at < out.size()) {
          out[at] ^= static_cast<char>(1 << (random() % 8));
        }
        break;
      case 1:
        out.resize(at);
        break;
      case 2:
        out.insert(at, pieces[random() % std::size(pieces)]);
        break;
      default:
        out.insert(at, std::string(1 + random() % 16, static_cast<char>(random())));
    }
  }
  return out;
}

TEST(Mail2FaxFuzzReplay, Message) {
  testsupport::replayFuzzSeeds(GATEWAY_SOURCE_DIR, "mail2fax_message", &mail2faxfuzz::messageOne);
  const std::vector<std::string> seeds =
      testsupport::readFuzzSeeds(GATEWAY_SOURCE_DIR, "mail2fax_message");
  testsupport::replayMutatedSeeds(seeds, &mail2faxfuzz::messageOne, 20261213, 5000, mutate);
}

TEST(Mail2FaxFuzzReplay, Address) {
  testsupport::replayFuzzSeeds(GATEWAY_SOURCE_DIR, "mail2fax_address", &mail2faxfuzz::addressOne);
  const std::vector<std::string> seeds =
      testsupport::readFuzzSeeds(GATEWAY_SOURCE_DIR, "mail2fax_address");
  testsupport::replayMutatedSeeds(seeds, &mail2faxfuzz::addressOne, 20261213, 20000, mutate);
}

}  // namespace
