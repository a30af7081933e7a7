// The fax client's and the mail library's byte streams share their names but not their
// contracts: each family lives in its own namespace, so one program can hold both.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "corvide/faxclient/ByteStream.h"
#include "ostrel/mail/KwStream.h"

// A namespace cannot share its name with a class of the same scope: these compile only
// while no stream class is global.
namespace TStream {}
namespace TMemoryStream {}
namespace TFileStream {}

namespace {

static_assert(!std::is_same_v<faxclient::TStream, mail::TStream>);
static_assert(!std::is_same_v<faxclient::TMemoryStream, mail::TMemoryStream>);

TEST(StreamNames, BothFamiliesWorkSideBySideInOneProgram) {
  faxclient::TMemoryStream record;
  record.Write("fax", 3);
  EXPECT_EQ(record.Bytes, "fax");

  mail::TMemoryStream letter;
  letter.Write("mail", 4);
  letter.Seek(0, mail::TSeekOrigin::Beginning);
  char read[4] = {};
  EXPECT_EQ(letter.Read(read, sizeof read), 4u);
  EXPECT_EQ(std::string(read, 4), "mail");
}

}  // namespace
