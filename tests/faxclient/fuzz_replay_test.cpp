// The fuzz targets' seed inputs, replayed through the same entry functions.
#include "tests/support/fuzz_replay.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

extern "C" int refHeaderFuzzEntry(const std::uint8_t* data, std::size_t size);
extern "C" int faxReplyFuzzEntry(const std::uint8_t* data, std::size_t size);

namespace {

void replay(const std::string& corpus, testsupport::FuzzEntry entry) {
  testsupport::replayFuzzSeeds(GATEWAY_SOURCE_DIR, corpus, entry);
}

TEST(FuzzReplay, ReferenceHeaderSeeds) {
  replay("refheader", refHeaderFuzzEntry);
}

TEST(FuzzReplay, ServerReplySeeds) {
  replay("faxreply", faxReplyFuzzEntry);
}

}  // namespace
