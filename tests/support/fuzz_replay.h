#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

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

}  // namespace testsupport
