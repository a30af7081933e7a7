// Tests of the header line list.
#include "ostrel/mail/KwExtstr.h"

#include <gtest/gtest.h>

namespace {

// Sorted is set before the first Add, so each line is inserted under the flag. The sorted test
// below relies on this, since it expects its lines reordered.
TExStringList makeList(bool sorted, std::initializer_list<const char*> lines) {
  TExStringList list;
  list.Sorted = sorted;
  for (const char* line : lines) {
    list.Add(line);
  }
  return list;
}

TEST(TExStringList, FindsHeadersByNameWithoutRegardToCase) {
  struct Case {
    const char* name;
    int unsortedIndex;
  };
  // "Subject" appears twice in different case and both lookups expect index 2, so the first match
  // wins.
  const TExStringList unsorted =
      makeList(false, {"no colon here", "From: a", "Subject: x", "X-Mailer: m", "subject: y"});
  const TExStringList sorted =
      makeList(true, {"no colon here", "X-Mailer: m", "From: a", "Subject: x", "A-b: 1"});
  // "no colon here" is not found even by its whole text, because a line without a colon has no
  // header name. In the sorted list positions shift, so only the found line's name is compared.
  for (const Case& c : {Case{"subject", 2}, Case{"SUBJECT", 2}, Case{"from", 1},
                        Case{"x-mailer", 3}, Case{"To", -1}, Case{"no colon here", -1}}) {
    EXPECT_EQ(unsorted.IndexOfHeader(c.name), c.unsortedIndex) << c.name;
    const int index = sorted.IndexOfHeader(c.name);
    if (c.unsortedIndex < 0) {
      EXPECT_EQ(index, -1) << c.name;
    } else {
      ASSERT_GE(index, 0) << c.name;
      const std::string& line = sorted[index];
      EXPECT_EQ(CompareTextIgnoringCase(line.substr(0, line.find(':')), c.name), 0) << line;
    }
  }
  // Empty lists give -1, sorted or not.
  EXPECT_EQ(TExStringList().IndexOfHeader("x"), -1);
  TExStringList sortedEmpty;
  sortedEmpty.Sorted = true;
  EXPECT_EQ(sortedEmpty.IndexOfHeader("x"), -1);
}

// SetHeader keeps the spelling of the name it is given ("subject: new"). An unknown name is
// appended, an empty value deletes the line, and deleting an absent header changes nothing. Text()
// ends every line, the last one included, with CR LF.
TEST(TExStringList, SetHeaderReplacesAppendsAndDeletes) {
  TExStringList list = makeList(false, {"From: a", "Subject: x", "Mime-Version: 1.0"});
  list.SetHeader("subject", "new");
  EXPECT_EQ(list.Lines(),
            (std::vector<std::string>{"From: a", "subject: new", "Mime-Version: 1.0"}));
  list.SetHeader("X-Mailer", "y");
  EXPECT_EQ(list[3], "X-Mailer: y");
  list.SetHeader("Subject", "");
  EXPECT_EQ(list.Lines(),
            (std::vector<std::string>{"From: a", "Mime-Version: 1.0", "X-Mailer: y"}));
  list.SetHeader("Date", "");
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Text(), "From: a\r\nMime-Version: 1.0\r\nX-Mailer: y\r\n");
}

// The order ignores case, and "A" sorts before "A-b". Setting "B" rewrites the line at index 2 in
// place, with the new spelling, and the order holds.
TEST(TExStringList, ASortedListStaysInOrder) {
  TExStringList list = makeList(true, {"b: 1", "A: 2", "c: 3", "A-b: 4"});
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"A: 2", "A-b: 4", "b: 1", "c: 3"}));
  list.SetHeader("B", "changed");
  EXPECT_EQ(list.IndexOfHeader("b"), 2);
  EXPECT_EQ(list[2], "B: changed");
  EXPECT_EQ(list.IndexOfHeader("a-B"), 1);
}

}  // namespace
