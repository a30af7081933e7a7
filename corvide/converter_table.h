#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which program prints which kind of document to the fax driver: one row per file type
// (without its dot), unique without regard to case, kept in the order added.
struct ConverterRow {
  std::string fileType;
  std::string program;  // the entry: a program followed by its options
};

// An entry's words, split as a shell splits them but never run through one: blanks part
// words, '...' keeps everything as it is, "..." keeps all but \\ and \" (and \$, \`),
// a backslash outside quotes keeps the next character. Nothing else is special; the shell's
// operators (| & ; < > ( ) $ `) are refused unquoted, since no shell would do what they ask.
// nullopt, with problem saying why, for an empty or malformed entry.
std::optional<std::vector<std::string>> splitConverterEntry(std::string_view entry,
                                                            std::string& problem);

class ConverterTable {
 public:
  // Adds a row, or replaces the program of the row of that type; the new spelling of the
  // type replaces the old one.
  void AddFileType(std::string_view fileType, std::string_view program);
  void removeRow(std::size_t index);

  // The first row whose type, with a dot in front, is the document's extension.
  const ConverterRow* findForExtension(std::string_view extension) const;

  const std::vector<ConverterRow>& rows() const { return rows_; }
  bool empty() const { return rows_.empty(); }

 private:
  std::vector<ConverterRow> rows_;
};
