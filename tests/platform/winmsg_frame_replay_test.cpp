// A short, bounded fuzz run inside ctest: the seeds of the window-message frame fuzz target
// and a fixed series of mutations of them, through the target's own entry function.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fuzz/winmsg_fuzz_entries.h"
#include "tests/support/fuzz_replay.h"
#include "tests/support/temp_dir.h"

namespace {

// Mutations aimed at the header checks: flipped bits, extreme words (lengths, kinds,
// handles), cut and grown inputs.
std::string mutate(std::string out, std::mt19937& random) {
  const int steps = 1 + static_cast<int>(random() % 3);
  for (int i = 0; i < steps; ++i) {
    const auto at = [&] { return out.empty() ? std::size_t{0} : random() % out.size(); };
    switch (random() % 4) {
      case 0:
        if (!out.empty())
          out[at()] ^= static_cast<char>(1 << (random() % 8));
        break;
      case 1:
        out.resize(at());
        break;
      case 2:
        out.insert(at(), std::string(1 + random() % 32, static_cast<char>(random())));
        break;
      default:
        if (out.size() >= 4) {
          const std::size_t word = at() & ~std::size_t{3};
          const std::uint32_t values[] = {0, 1, 2, 3, 74, 0x7FFFFFFF, 0xFFFFFFFF, 0x400000};
          const std::uint32_t value = values[random() % 8];
          for (std::size_t b = 0; b < 4 && word + b < out.size(); ++b) {
            out[word + b] = static_cast<char>(value >> (8 * b));
          }
        }
    }
  }
  return out;
}

TEST(WinmsgFuzzReplay, Frame) {
  testsupport::replayMutatedSeeds(
      testsupport::readFuzzSeeds(GATEWAY_SOURCE_DIR, "winmsg_frame"), &winmsgfuzz::frameOne,
      20240611, 20000,
      [](const std::string& seed, std::mt19937& random) { return mutate(seed, random); });
}

}  // namespace
