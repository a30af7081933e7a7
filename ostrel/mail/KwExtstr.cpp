/*
 * Keeps header lines in a vector and finds them by name, comparing ASCII letters without regard to
 * case. An unsorted list appends new lines and searches them one by one. A sorted list inserts
 * with upper_bound, ordered by name and then by the whole line, and searches by binary search over
 * names, so lines of one name sit next to each other. SetHeader works through IndexOfHeader,
 * Delete and Add.
 */
#include "ostrel/mail/KwExtstr.h"

#include <algorithm>

namespace {

unsigned char foldCase(unsigned char c) {
  // Only a to z are raised, so bytes of 128 and above keep their value and compare as they are.
  return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// The name of a line in a sorted list: its text before the first ":", else empty.
std::string_view nameOf(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

}  // namespace

// When one text is a prefix of the other, the shorter sorts first: "To" against "to:x" gives -1.
int CompareTextIgnoringCase(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const unsigned char x = foldCase(static_cast<unsigned char>(a[i]));
    const unsigned char y = foldCase(static_cast<unsigned char>(b[i]));
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  if (a.size() == b.size()) {
    return 0;
  }
  return a.size() < b.size() ? -1 : 1;
}

int TExStringList::Add(std::string line) {
  if (!Sorted) {
    lines_.push_back(std::move(line));
    return Count() - 1;
  }
  // Ordered by name first, so that the search by name finds every line.
  const auto at = std::upper_bound(
      lines_.begin(), lines_.end(), line, [](const std::string& a, const std::string& b) {
        // upper_bound places a new line after every line that compares equal, so lines with the
        // same name and text keep the order they were added in.
        const int byName = CompareTextIgnoringCase(nameOf(a), nameOf(b));
        return byName != 0 ? byName < 0 : CompareTextIgnoringCase(a, b) < 0;
      });
  const auto index = at - lines_.begin();
  lines_.insert(at, std::move(line));
  return static_cast<int>(index);
}

void TExStringList::Delete(int index) {
  // Out-of-range indexes are ignored, including -1, so SetHeader can pass IndexOfHeader's result
  // unchecked.
  if (index >= 0 && index < Count()) {
    lines_.erase(lines_.begin() + index);
  }
}

std::string TExStringList::Text() const {
  std::string text;
  for (const std::string& line : lines_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

int TExStringList::IndexOfHeader(std::string_view name) const {
  if (!Sorted) {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      const std::size_t colon = lines_[i].find(':');
      if (colon == std::string::npos) {
        continue;
      }
      if (CompareTextIgnoringCase(std::string_view(lines_[i]).substr(0, colon), name) == 0) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  int low = 0;
  // Depends on Add's order by name. The range narrows on the name comparison alone, and the loop
  // stops at the first middle line whose name matches.
  int high = Count() - 1;
  while (low <= high) {
    const int middle = low + (high - low) / 2;
    const int order =
        CompareTextIgnoringCase(nameOf(lines_[static_cast<std::size_t>(middle)]), name);
    if (order == 0) {
      return middle;
    }
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle - 1;
    }
  }
  return -1;
}

void TExStringList::SetHeader(std::string_view name, std::string_view value) {
  const int index = IndexOfHeader(name);
  // An empty value with no matching line calls Delete(-1), which does nothing.
  if (value.empty()) {
    Delete(index);
    return;
  }
  std::string line(name);
  line += ": ";
  line += value;
  // An unsorted list replaces the line in place, so the header keeps its position.
  if (index >= 0 && !Sorted) {
    lines_[static_cast<std::size_t>(index)] = std::move(line);
    return;
  }
  // In a sorted list the new line may belong elsewhere than the old one.
  Delete(index);
  Add(std::move(line));
}
