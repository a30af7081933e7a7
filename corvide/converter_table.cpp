/*
 * Keeps the converter table as a list of rows in the order they were added, matched on file type
 * without regard to case, and splits a row's entry into the words of a program call. AddFileType
 * and removeRow edit the list. findForExtension picks the row for a document's extension.
 * splitConverterEntry turns the chosen entry into an argument list without running a shell.
 */
#include "corvide/converter_table.h"

#include <algorithm>

#include "platform/paths.h"

using platform::paths::equalsIgnoreCase;

void ConverterTable::AddFileType(std::string_view fileType, std::string_view program) {
  // The search ignores case, so adding "PDF" while a "pdf" row exists updates that row instead of
  // adding a second one.
  auto row = std::find_if(rows_.begin(), rows_.end(), [&](const ConverterRow& r) {
    return equalsIgnoreCase(r.fileType, fileType);
  });
  if (row == rows_.end()) {
    rows_.push_back({std::string(fileType), std::string(program)});
    return;
  }
  // The row keeps its place in the order but takes the new spelling: "pdf" becomes "PDF".
  row->fileType = fileType;
  row->program = program;
}

void ConverterTable::removeRow(std::size_t index) {
  // An index past the end is ignored rather than reported.
  if (index < rows_.size()) {
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
  }
}

const ConverterRow* ConverterTable::findForExtension(std::string_view extension) const {
  for (const ConverterRow& row : rows_) {
    // The dot goes in front of the stored type, so the type "pdf" matches ".PDF"; the first
    // matching row wins.
    if (equalsIgnoreCase("." + row.fileType, extension)) {
      return &row;
    }
  }
  return nullptr;
}

std::optional<std::vector<std::string>> splitConverterEntry(std::string_view entry,
                                                            std::string& problem) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  // The entry is walked once. inWord records that a word has begun even while it is still empty,
  // so '' yields one empty word.
  for (std::size_t i = 0; i < entry.size(); ++i) {
    const char c = entry[i];
    if (c == ' ' || c == '\t') {
      if (inWord) {
        words.push_back(std::move(word));
        word.clear();
        inWord = false;
      }
      continue;
    }
    inWord = true;
    if (c == '\\') {
      // The backslash is dropped and the next character is taken as it is; with nothing after it,
      // the entry is refused.
      if (++i == entry.size()) {
        problem = "it ends with a lone backslash";
        return std::nullopt;
      }
      word += entry[i];
    } else if (c == '\'') {
      // Everything up to the next single quote is copied as it stands, backslashes included. i
      // lands on the closing quote, and the loop's increment steps past it.
      const std::size_t close = entry.find('\'', i + 1);
      if (close == std::string_view::npos) {
        problem = "a single quote is not closed";
        return std::nullopt;
      }
      word += entry.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= entry.size()) {
          problem = "a double quote is not closed";
          return std::nullopt;
        }
        if (entry[i] == '"') {
          break;
        }
        if (entry[i] == '\\' && i + 1 < entry.size() &&
            std::string_view("\\\"$`").find(entry[i + 1]) != std::string_view::npos) {
          ++i;
        }
        word += entry[i];
      }
    } else if (std::string_view("|&;<>()$`").find(c) != std::string_view::npos) {
      problem = std::string("'") + c +
                "' would need a shell, and converters run without one; quote it to pass it on";
      return std::nullopt;
    } else if (c == '\n' || c == '\r' || c == '\0') {
      problem = "it holds a line break or a NUL byte";
      return std::nullopt;
    } else {
      word += c;
    }
  }
  if (inWord) {
    words.push_back(std::move(word));
  }
  // An entry of blanks only, such as "  ", leaves no words.
  if (words.empty()) {
    problem = "it names no program";
    return std::nullopt;
  }
  return words;
}
