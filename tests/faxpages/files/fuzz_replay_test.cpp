// A short, bounded fuzz run inside ctest: the seed corpora of the fax file fuzz targets,
// and a fixed series of mutations of them, through the same entry functions.
#include "tests/support/fuzz_replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fuzz/apf_fuzz_entries.h"
#include "tests/support/temp_dir.h"

namespace {

// Mutations that hit the checks: flipped bits, bytes set to extremes (lengths, counts
// and offsets), cut and grown inputs, spliced pieces.
std::string mutate(const std::string& input, const std::vector<std::string>& all,
                   std::mt19937& random) {
  std::string out = input;
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < steps; ++i) {
    const auto at = [&] { return out.empty() ? 0 : random() % out.size(); };
    switch (random() % 6) {
      case 0:
        if (!out.empty())
          out[at()] ^= static_cast<char>(1 << (random() % 8));
        break;
      case 1:
        if (!out.empty())
          out[at()] = static_cast<char>(random() % 2 ? 0xFF : 0x80);
        break;
      case 2:
        out.resize(at());
        break;
      case 3:
        out.insert(at(), std::string(1 + random() % 64, static_cast<char>(random())));
        break;
      case 4: {
        const std::string& other = all[random() % all.size()];
        if (!other.empty()) {
          const std::size_t from = random() % other.size();
          out.insert(at(), other.substr(from, 1 + random() % 200));
        }
        break;
      }
      default:
        if (out.size() >= 4) {
          const std::size_t word = at() & ~std::size_t{3};
          const std::uint32_t values[] = {0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF, 16, 64};
          const std::uint32_t value = values[random() % 7];
          for (std::size_t b = 0; b < 4 && word + b < out.size(); ++b) {
            out[word + b] = static_cast<char>(value >> (8 * b));
          }
        }
    }
  }
  return out;
}

void replay(const std::string& name, testsupport::FuzzEntry entry) {
  const std::vector<std::string> seeds = testsupport::readFuzzSeeds(GATEWAY_SOURCE_DIR, name);
  testsupport::replayMutatedSeeds(seeds, entry, 20240601, 20000,
                                  [&seeds](const std::string& seed, std::mt19937& random) {
                                    return mutate(seed, seeds, random);
                                  });
}

TEST(ApfFuzzReplay, Reader) {
  replay("apf_reader", &apffuzz::readerOne);
}

TEST(ApfFuzzReplay, Combine) {
  replay("apf_combine", &apffuzz::combineOne);
}

}  // namespace
