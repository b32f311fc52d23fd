/*
 * Checks TabWriter, which holds written text until Flush and then pads each column of
 * tab-terminated cells across a block of lines before passing the result to its Writer. Each test
 * writes into a StringWriter, or into a Writer that always fails, and compares what came out; run
 * and opts shorten that setup. The options set minimum width, tab width, padding, pad character,
 * right alignment and a debug mode that ends each cell with a bar.
 */
#include "platform/text/tabwriter.hpp"

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Flush returns an Error that tests false when nothing failed, so success is expected here.
std::string run(TabWriterOptions o, std::string_view text) {
  StringWriter out;
  TabWriter w(out, o);
  w.Write(text);
  EXPECT_FALSE(w.Flush());
  return out.str();
}

// Aggregate order is minWidth, tabWidth, padding, padChar, alignRight, debug; the two flags
// default to off.
TabWriterOptions opts(int minWidth, int tabWidth, int padding, char padChar, bool alignRight = false,
                      bool debug = false) {
  return TabWriterOptions{minWidth, tabWidth, padding, padChar, alignRight, debug};
}

TEST(TabWriter, SpeedTable) {
  StringWriter out;
  // Right-aligned with debug bars. The first column's widest cell is 5 characters, plus padding 1,
  // so 'Job' gets three spaces. The last cell of each line has no closing tab, so it is written
  // unpadded.
  TabWriter w(out, opts(0, 2, 1, ' ', true, true));
  w.Write("Job\tRead speed\tWrite speed\tTime\tBytes read\tBytes written\tcommand\n");
  w.Write("Job 0\t1.0 Gbps\t0 bps\t10.00\t1.2 GB\t0 B\tget http://x\n");
  w.Write("Total\t1.0 Gbps\t0 bps\t10.00\t1.2 GB\t0 B\t\n");
  EXPECT_EQ(out.str(), "");  // nothing before Flush
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(out.str(),
            "   Job| Read speed| Write speed|  Time| Bytes read| Bytes written|command\n"
            " Job 0|   1.0 Gbps|       0 bps| 10.00|     1.2 GB|           0 B|get http://x\n"
            " Total|   1.0 Gbps|       0 bps| 10.00|     1.2 GB|           0 B|\n");
  // Flush cleared the buffer.
  std::string first = out.str();
  // With nothing written since, a second Flush adds nothing.
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(out.str(), first);
  // This line forms a block of its own: 'a' plus padding 1 gives ' a|'.
  w.Write("a\tb\n");
  ASSERT_FALSE(w.Flush());
  EXPECT_TRUE(out.str().ends_with(" a|b\n"));
}

TEST(TabWriter, WidthsCountCharacters) {
  // The first cell is three bytes but two characters, because its first two bytes are one UTF-8
  // sequence. The column is 'abc' plus padding 1, so 4 wide, and that cell gets two spaces.
  EXPECT_EQ(run(opts(0, 2, 1, ' ', true, true), "\xC2\xB5s\tx\nabc\ty\n"), "  \xC2\xB5s|x\n abc|y\n");
}

// Layout cases over the options (minwidth, tabwidth, padding, padchar, flags).
struct LayoutCase {
  const char* name;
  TabWriterOptions o;
  const char* in;
  const char* want;
};

TEST(TabWriter, LayoutCases) {
  // In '9a' (minwidth 1, padding 0) the second line makes the first three columns 2, 3 and 4 wide,
  // so '1' gets one dot, '2' two and '3' three. The unterminated '4' and '44444' stay unpadded. In
  // '13a' the empty line ends the block. The line of three tabs gets 18 dashes: 10 for the first
  // column (nine digits plus padding) and the minwidth 4 for each of its two empty cells.
  const LayoutCase cases[] = {
      {"1a", opts(8, 0, 1, '.'), "", ""},
      {"4a", opts(8, 0, 1, '.'), "\t", ""},
      {"4b", opts(8, 0, 1, '.', true), "\t", ""},
      {"5", opts(8, 0, 1, '.'), "*\t*", "*.......*"},
      {"5b", opts(8, 0, 1, '.'), "*\t*\n", "*.......*\n"},
      {"5c", opts(8, 0, 1, '.'), "*\t*\t", "*.......*"},
      {"5c debug", opts(8, 0, 1, '.', false, true), "*\t*\t", "*.......|*"},
      {"5d", opts(8, 0, 1, '.', true), "*\t*\t", ".......**"},
      {"6", opts(8, 0, 1, '.'), "\t\n", "........\n"},
      {"7a", opts(8, 0, 1, '.'), "a) foo", "a) foo"},
      {"7b", opts(8, 0, 1, ' '), "b) foo\tbar", "b) foo  bar"},
      {"7c", opts(8, 0, 1, '.'), "c) foo\tbar\t", "c) foo..bar"},
      {"7d", opts(8, 0, 1, '.'), "d) foo\tbar\n", "d) foo..bar\n"},
      {"7e", opts(8, 0, 1, '.'), "e) foo\tbar\t\n", "e) foo..bar.....\n"},
      {"8", opts(8, 0, 1, '*'), "Hello, world!\n", "Hello, world!\n"},
      {"9a", opts(1, 0, 0, '.'), "1\t2\t3\t4\n11\t222\t3333\t44444\n", "1.2..3...4\n11222333344444\n"},
      {"9c debug", opts(1, 0, 0, '.', false, true), "1\t2\t3\t4\n11\t222\t3333\t44444\n",
       "1.|2..|3...|4\n11|222|3333|44444\n"},
      {"10a", opts(5, 0, 0, '.'), "1\t2\t3\t4\n", "1....2....3....4\n"},
      {"10b", opts(5, 0, 0, '.'), "1\t2\t3\t4\t\n", "1....2....3....4....\n"},
      {"11", opts(8, 0, 1, '.'),
       "\xE6\x9C\xAC\tb\tc\naa\t\xE6\x9C\xAC\xE6\x9C\xAC\xE6\x9C\xAC\tcccc\tddddd\naaa\tbbbb\n",
       "\xE6\x9C\xAC.......b.......c\naa......\xE6\x9C\xAC\xE6\x9C\xAC\xE6\x9C\xAC.....cccc....ddddd\n"
       "aaa.....bbbb\n"},
      {"12a", opts(8, 0, 1, ' ', true),
       "a\t\xC3\xA8\tc\t\naa\t\xC3\xA8\xC3\xA8\xC3\xA8\tcccc\tddddd\t\naaa\t\xC3\xA8\xC3\xA8\xC3\xA8\xC3\xA8\t\n",
       "       a       \xC3\xA8       c\n      aa     \xC3\xA8\xC3\xA8\xC3\xA8    cccc   ddddd\n"
       "     aaa    \xC3\xA8\xC3\xA8\xC3\xA8\xC3\xA8\n"},
      {"12b", opts(2, 0, 0, ' '), "a\tb\tc\naa\tbbb\tcccc\naaa\tbbbb\n", "a  b  c\naa bbbcccc\naaabbbb\n"},
      {"12c", opts(8, 0, 1, '_'), "a\tb\tc\naa\tbbb\tcccc\naaa\tbbbb\n",
       "a_______b_______c\naa______bbb_____cccc\naaa_____bbbb\n"},
      {"13a", opts(4, 0, 1, '-'),
       "4444\t\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\t22\t1\t333\n"
       "999999999\t22\n"
       "7\t22\n"
       "\t\t\t88888888\n"
       "\n"
       "666666\t666666\t666666\t4444\n"
       "1\t1\t999999999\t0000000000\n",
       "4444------\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E-22--1---333\n"
       "999999999-22\n"
       "7---------22\n"
       "------------------88888888\n"
       "\n"
       "666666-666666-666666----4444\n"
       "1------1------999999999-0000000000\n"},
      {"14", opts(1, 0, 2, ' ', true),
       ".0\t.3\t2.4\t-5.1\t\n"
       "23.0\t12345678.9\t2.4\t-989.4\t\n"
       "5.1\t12.0\t2.4\t-7.0\t\n"
       ".0\t0.0\t332.0\t8908.0\t\n"
       ".0\t-.3\t456.4\t22.1\t\n"
       ".0\t1.2\t44.4\t-13.3\t\t",
       "    .0          .3    2.4    -5.1\n"
       "  23.0  12345678.9    2.4  -989.4\n"
       "   5.1        12.0    2.4    -7.0\n"
       "    .0         0.0  332.0  8908.0\n"
       "    .0         -.3  456.4    22.1\n"
       "    .0         1.2   44.4   -13.3"},
      {"14 debug", opts(1, 0, 2, ' ', true, true),
       ".0\t.3\t2.4\t-5.1\t\n"
       "23.0\t12345678.9\t2.4\t-989.4\t\n"
       "5.1\t12.0\t2.4\t-7.0\t\n"
       ".0\t0.0\t332.0\t8908.0\t\n"
       ".0\t-.3\t456.4\t22.1\t\n"
       ".0\t1.2\t44.4\t-13.3\t\t",
       "    .0|          .3|    2.4|    -5.1|\n"
       "  23.0|  12345678.9|    2.4|  -989.4|\n"
       "   5.1|        12.0|    2.4|    -7.0|\n"
       "    .0|         0.0|  332.0|  8908.0|\n"
       "    .0|         -.3|  456.4|    22.1|\n"
       "    .0|         1.2|   44.4|   -13.3|"},
      {"2", opts(8, 0, 1, '.'), "\n\n\n", "\n\n\n"},
      {"3", opts(8, 0, 1, '.'), "a\nb\nc", "a\nb\nc"},
      {"16c debug", opts(100, 100, 0, '\t', false, true),
       "a\tb\t\td\na\tb\t\td\te\na\na\tb\tc\td\na\tb\tc\td\te\n",
       "a\t|b\t|\t|d\na\t|b\t|\t|d\t|e\na\na\t|b\t|c\t|d\na\t|b\t|c\t|d\t|e\n"},
      {"15a", opts(4, 0, 0, '.'), "a\t\tb", "a.......b"},
      {"16a", opts(100, 100, 0, '\t'),
       "a\tb\t\td\na\tb\t\td\te\na\na\tb\tc\td\na\tb\tc\td\te\n",
       "a\tb\t\td\na\tb\t\td\te\na\na\tb\tc\td\na\tb\tc\td\te\n"},
      {"tab padding", opts(0, 8, 1, '\t'), "a\tb\nlonger text\tc\n", "a\t\tb\nlonger text\tc\n"},
  };
  // With a tab as padChar, each cell is rounded up to a multiple of tabWidth and filled with tabs.
  // In 'tab padding', 'longer text' plus padding is 12, rounded to 16, so 'a' needs two tabs and
  // 'longer text' one. In '16a' every cell rounds to 100, one tab stop, so the text comes back
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(run(c.o, c.in), c.want) << c.name;
}

TEST(TabWriter, WritesInPiecesAreJoined) {
  StringWriter out;
  TabWriter w(out, opts(0, 8, 1, '.'));
  // Cells span Write calls: 'xx' and 'x' join into 'xxx', which makes the first column 4 wide, and
  // 'bb' makes the second column 3 wide.
  w.Write("a\tb");
  w.Write("b\tc\nxx");
  w.Write("x\ty\tz\n");
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(out.str(), "a...bb.c\nxxx.y..z\n");
}

// Fails every write, so Flush has an error to report.
class FailingWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view) override { return Fail("write failed"); }
};

TEST(TabWriter, FlushReportsWriteError) {
  FailingWriter out;
  TabWriter w(out, opts(0, 8, 1, ' '));
  w.Write("a\tb\n");
  // Flush passes on the Write error with its message unchanged.
  Error e = w.Flush();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "write failed");
  EXPECT_FALSE(w.Flush());  // the buffer was cleared anyway
}

}  // namespace
}  // namespace platform
