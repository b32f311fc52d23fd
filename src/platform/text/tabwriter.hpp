#pragma once
// A column-aligning writer: cells end at tab characters; text after a line's
// last tab belongs to no column. All text is buffered until Flush, which
// aligns each run of lines as a block (elastic tabstops: a column
// block is a run of consecutive lines that all have a tab-ended cell in that
// column). Widths count UTF-8 characters. A padChar of '\t' pads with tabs
// of tabWidth and forces left alignment. Not thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/io.hpp"

namespace platform {

struct TabWriterOptions {
  int minWidth = 0;      // smallest cell width, padding included
  int tabWidth = 8;      // width of a tab when padding with tabs
  int padding = 1;       // added to the widest cell of a column
  char padChar = ' ';
  bool alignRight = false;
  bool debug = false;    // write '|' between cells
};

class TabWriter {
 public:
  TabWriter(Writer& out, TabWriterOptions options) : out_(out), options_(options) {}
  // Buffers text; lines end at '\n'.
  void Write(std::string_view text);
  // Aligns and writes all buffered text.
  Error Flush();

 private:
  Writer& out_;
  TabWriterOptions options_;
  std::string buffer_;
};

}  // namespace platform
