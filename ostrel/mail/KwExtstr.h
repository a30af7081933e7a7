#pragma once

#include <string>
#include <string_view>
#include <vector>

// A list of header lines ("Name: value") with lookup and replacement by header name. The
// name of a line is its text before the first ":"; names compare without regard to case.
class TExStringList {
 public:
  // A sorted list keeps its lines in order (without regard to case) and finds names by
  // binary search; there a line without ":" has the empty name.
  bool Sorted = false;

  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& operator[](int index) const {
    return lines_.at(static_cast<std::size_t>(index));
  }
  const std::vector<std::string>& Lines() const { return lines_; }
  // Appends, or inserts in order when Sorted; returns the line's index.
  int Add(std::string line);
  void Delete(int index);
  void Clear() { lines_.clear(); }
  // Every line followed by CR LF.
  std::string Text() const;

  // The index of the first line named name, or -1.
  int IndexOfHeader(std::string_view name) const;
  // A non-empty value sets "name: value" (replacing the line found, else adding one); an
  // empty value deletes the line found.
  void SetHeader(std::string_view name, std::string_view value);

 private:
  std::vector<std::string> lines_;
};

// Compares a and b as the header lookup does: ASCII letters without regard to case.
int CompareTextIgnoringCase(std::string_view a, std::string_view b);
