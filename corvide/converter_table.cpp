#include "corvide/converter_table.h"

#include <algorithm>

#include "platform/paths.h"

using platform::paths::equalsIgnoreCase;

void ConverterTable::AddFileType(std::string_view fileType, std::string_view program) {
  auto row = std::find_if(rows_.begin(), rows_.end(), [&](const ConverterRow& r) {
    return equalsIgnoreCase(r.fileType, fileType);
  });
  if (row == rows_.end()) {
    rows_.push_back({std::string(fileType), std::string(program)});
    return;
  }
  row->fileType = fileType;
  row->program = program;
}

void ConverterTable::removeRow(std::size_t index) {
  if (index < rows_.size()) {
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
  }
}

const ConverterRow* ConverterTable::findForExtension(std::string_view extension) const {
  for (const ConverterRow& row : rows_) {
    if (equalsIgnoreCase("." + row.fileType, extension)) {
      return &row;
    }
  }
  return nullptr;
}
