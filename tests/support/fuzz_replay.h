#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

using FuzzEntry = int (*)(const std::uint8_t*, std::size_t);

// Replays every seed of fuzz/corpus/NAME (under the source folder) through the fuzz
// target's entry function, which must accept each.
inline void replayFuzzSeeds(const std::string& sourceDir, const std::string& name,
                            FuzzEntry entry) {
  int inputs = 0;
  for (const auto& file : std::filesystem::directory_iterator(sourceDir + "/fuzz/corpus/" + name)) {
    const std::string bytes = readText(file.path().string());
    SCOPED_TRACE(file.path().filename().string());
    EXPECT_EQ(entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
}

// The seeds of fuzz/corpus/NAME under the source folder.
inline std::vector<std::string> readFuzzSeeds(const std::string& sourceDir,
                                              const std::string& name) {
  std::vector<std::string> seeds;
  for (const auto& file : std::filesystem::directory_iterator(sourceDir + "/fuzz/corpus/" + name)) {
    seeds.push_back(readText(file.path().string()));
  }
  return seeds;
}

using SeedMutator = std::function<std::string(const std::string& seed, std::mt19937& random)>;

// A short, bounded fuzz run: every seed, then `mutations` inputs that mutate makes of seeds
// picked by a generator started from randomSeed, through the entry.
inline void replayMutatedSeeds(const std::vector<std::string>& seeds, FuzzEntry entry,
                               std::uint32_t randomSeed, int mutations, const SeedMutator& mutate) {
  ASSERT_FALSE(seeds.empty());
  std::mt19937 random(randomSeed);
  for (const std::string& seed : seeds) {
    entry(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
  for (int i = 0; i < mutations; ++i) {
    const std::string& picked = seeds[random() % seeds.size()];
    const std::string input = mutate(picked, random);
    entry(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
}

}  // namespace testsupport
