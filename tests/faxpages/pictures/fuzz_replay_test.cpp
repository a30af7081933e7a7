// A short, bounded fuzz run inside ctest: the seed corpora of the page decoder's fuzz
// targets and a fixed series of mutations of them, through the same entry functions.
#include "tests/support/fuzz_replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fuzz/pictures_fuzz_entries.h"
#include "tests/support/temp_dir.h"

namespace {

// Mutations that hit the decoder's checks: flipped bits, zeroed and filled stretches
// (fill, EOLs, dead codes), extreme chunk lengths, cut and grown inputs.
std::string mutate(const std::string& input, std::mt19937& random) {
  std::string out = input;
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < steps; ++i) {
    const auto at = [&] { return out.empty() ? 0 : random() % out.size(); };
    switch (random() % 6) {
      case 0:
        if (!out.empty())
          out[at()] ^= static_cast<char>(1 << (random() % 8));
        break;
      case 1: {
        const std::size_t from = at();
        const std::size_t length = std::min<std::size_t>(out.size() - from, 1 + random() % 40);
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(from), length,
                    random() % 2 ? '\0' : '\xFF');
        break;
      }
      case 2:
        out.resize(at());
        break;
      case 3:
        out.insert(at(), std::string(1 + random() % 300, static_cast<char>(random())));
        break;
      case 4:
        if (out.size() >= 2) {
          const std::size_t word = at();
          const std::uint16_t values[] = {0, 1, 4096, 4097, 0xFFFF};
          const std::uint16_t value = values[random() % 5];
          out[word] = static_cast<char>(value & 0xFF);
          if (word + 1 < out.size())
            out[word + 1] = static_cast<char>(value >> 8);
        }
        break;
      default:
        if (!out.empty())
          out[0] = static_cast<char>(random());
        break;
    }
  }
  return out;
}

void replay(const std::string& name, testsupport::FuzzEntry entry) {
  testsupport::replayMutatedSeeds(testsupport::readFuzzSeeds(GATEWAY_SOURCE_DIR, name), entry, 1234,
                                  3000, mutate);
}

TEST(OstrelApfFuzzReplay, ContinuousPages) {
  replay("pictures_decode_continuous", &picturesfuzz::decodeContinuousOne);
}

TEST(OstrelApfFuzzReplay, ChunkedPages) {
  replay("pictures_decode_chunked", &picturesfuzz::decodeChunkedOne);
}

TEST(OstrelApfFuzzReplay, ScaledPictures) {
  replay("pictures_scale", &picturesfuzz::scaleOne);
}

}  // namespace
