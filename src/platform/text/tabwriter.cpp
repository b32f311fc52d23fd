#include "platform/text/tabwriter.hpp"

#include <algorithm>

namespace platform {
namespace {

struct Cell {
  std::string_view text;
  int width = 0;  // in UTF-8 characters
};

using Line = std::vector<Cell>;

int runeCount(std::string_view s) {
  int n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) n++;
  }
  return n;
}

// Elastic tabstops: a column block is a run of consecutive lines
// that all have a tab-terminated cell in the column; the last cell of a line
// belongs to no column.
class Formatter {
 public:
  Formatter(const TabWriterOptions& o, const std::vector<Line>& lines) : o_(o), lines_(lines) {
    if (o_.padChar == '\t') o_.alignRight = false;  // tab padding forces left alignment
  }

  std::string Run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  void format(size_t line0, size_t line1) {
    size_t column = widths_.size();
    for (size_t i = line0; i < line1; i++) {
      if (column + 1 >= lines_[i].size()) continue;
      // A block of this column starts here; lines before it are done.
      writeLines(line0, i);
      line0 = i;
      int width = o_.minWidth;
      for (; i < line1; i++) {
        const Line& line = lines_[i];
        if (column + 1 >= line.size()) break;
        width = std::max(width, line[column].width + o_.padding);
      }
      widths_.push_back(width);
      format(line0, i);
      widths_.pop_back();
      line0 = i;
      if (i >= line1) break;
    }
    writeLines(line0, line1);
  }

  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; i++) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); j++) {
        const Cell& c = line[j];
        if (j > 0 && o_.debug) out_ += '|';
        bool aligned = j < widths_.size();
        if (o_.alignRight && aligned) pad(c.width, widths_[j]);
        out_ += c.text;
        if (!o_.alignRight && aligned) pad(c.width, widths_[j]);
      }
      if (i + 1 < lines_.size()) out_ += '\n';  // the last line had no newline
    }
  }

  void pad(int textWidth, int cellWidth) {
    if (o_.padChar == '\t') {
      if (o_.tabWidth <= 0) return;
      cellWidth = (cellWidth + o_.tabWidth - 1) / o_.tabWidth * o_.tabWidth;
      int n = cellWidth - textWidth;
      out_.append(static_cast<size_t>((n + o_.tabWidth - 1) / o_.tabWidth), '\t');
      return;
    }
    if (cellWidth > textWidth) out_.append(static_cast<size_t>(cellWidth - textWidth), o_.padChar);
  }

  TabWriterOptions o_;
  const std::vector<Line>& lines_;
  std::vector<int> widths_;
  std::string out_;
};

}  // namespace

void TabWriter::Write(std::string_view text) { buffer_.append(text); }

Error TabWriter::Flush() {
  std::string text;
  text.swap(buffer_);
  if (text.empty()) return Error();

  // Every line ended by '\n' keeps its (possibly empty) last cell; the
  // unterminated rest keeps it only when it is not empty.
  std::vector<Line> lines;
  std::string_view rest = text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view lineText = rest.substr(0, nl);
    Line line;
    for (;;) {
      size_t tab = lineText.find('\t');
      std::string_view cell = lineText.substr(0, tab);
      if (tab == std::string_view::npos && nl == std::string_view::npos && cell.empty()) break;
      line.push_back(Cell{cell, runeCount(cell)});
      if (tab == std::string_view::npos) break;
      lineText.remove_prefix(tab + 1);
    }
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  std::string out = Formatter(options_, lines).Run();
  if (out.empty()) return Error();
  auto written = out_.Write(out);
  if (!written) return written.error();
  return Error();
}

}  // namespace platform
