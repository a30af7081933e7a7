// A short, bounded fuzz run of the TIFF reader inside ctest: its seeds and a fixed series
// of mutations, through the fuzz target's entry.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fuzz/tiff_fuzz_entries.h"
#include "tests/support/fuzz_replay.h"

namespace {

// Flipped bits, tag values and offsets set to extremes, cut and grown files.
std::string mutate(const std::string& input, std::mt19937& random) {
  std::string out = input;
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < steps && !out.empty(); ++i) {
    const std::size_t at = random() % out.size();
    switch (random() % 5) {
      case 0:
        out[at] ^= static_cast<char>(1 << (random() % 8));
        break;
      case 1:
        out[at] = static_cast<char>(random() % 2 ? 0xFF : 0x00);
        break;
      case 2:
        out.resize(at);
        break;
      case 3:
        out.insert(at, std::string(1 + random() % 32, static_cast<char>(random())));
        break;
      default: {
        const std::uint32_t values[] = {0, 1, 8, 1728, 2048, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF};
        const std::uint32_t value = values[random() % 8];
        for (std::size_t b = 0; b < 4 && at + b < out.size(); ++b) {
          out[at + b] = static_cast<char>(value >> (8 * b));
        }
      }
    }
  }
  return out;
}

TEST(TiffFuzzReplay, Reader) {
  testsupport::replayFuzzSeeds(GATEWAY_SOURCE_DIR, "tiff_reader", &tifffuzz::readerOne);
  const std::vector<std::string> seeds =
      testsupport::readFuzzSeeds(GATEWAY_SOURCE_DIR, "tiff_reader");
  testsupport::replayMutatedSeeds(seeds, &tifffuzz::readerOne, 20261213, 20000, mutate);
}

}  // namespace
