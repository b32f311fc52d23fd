#include "vornax/status_line.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vornax {
namespace {

using platform::kSecond;

// Each write kept apart, to see what reached the terminal in which call.
class CallWriter final : public platform::Writer {
 public:
  platform::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    calls.emplace_back(data);
    return data.size();
  }
  std::vector<std::string> calls;

 private:
  std::mutex mu_;
};

const std::string kErase(kEraseLine);

TEST(StatusLine, OtherTextErasesTheLineFirstAndCloseErasesItForGood) {
  CallWriter out;
  StatusLine line(out);
  ASSERT_EQ(*line.Write("before\n"), 7u);  // nothing shown yet: passed as it is
  line.Show("1s read");
  line.Show("2s read");
  ASSERT_EQ(*line.Write("record\n"), 7u);
  ASSERT_EQ(*line.Write("next\n"), 5u);  // already erased
  ASSERT_EQ(*line.Write("cpu\n"), 4u);
  line.Redraw();  // erased: drawn again
  line.Redraw();  // shown: nothing to do
  line.Show("3s read");
  line.Close();
  line.Show("4s read");  // after Close: nothing
  line.Redraw();
  ASSERT_EQ(*line.Write("table\n"), 6u);
  line.Close();
  const std::vector<std::string> want = {
      "before\n",         kErase + "1s read", kErase + "2s read", kErase + "record\n", "next\n",
      "cpu\n",            kErase + "2s read", kErase + "3s read", kErase,              "table\n",
  };
  EXPECT_EQ(out.calls, want);
}

TEST(StatusLine, WritesFromManyThreadsEachKeepTheirLine) {
  platform::StringWriter out;
  StatusLine line(out);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&line, t] {
      for (int i = 0; i < kLines; ++i) {
        if (t == 0) line.Show("status");
        else (void)line.Write("record " + std::to_string(t) + "\n");
      }
    });
  }
  for (auto& t : threads) t.join();
  line.Close();
  // With every status draw and erase taken out, only whole records remain.
  std::string text = out.str();
  for (std::string_view piece : {kErase + "status", kErase}) {
    for (size_t at; (at = text.find(piece)) != std::string::npos;) text.erase(at, piece.size());
  }
  size_t records = 0;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++records) {
    std::string_view rec(text.data() + start, end - start);
    EXPECT_TRUE(rec == "record 1" || rec == "record 2" || rec == "record 3") << rec;
  }
  EXPECT_EQ(records, static_cast<size_t>((kThreads - 1) * kLines));
}

TEST(StatusMeter, LastRateAndAverageApart) {
  StatusMeter meter;
  // 1 s: 125 MB read; 2 s: 125 MB more; 4 s: nothing more, one worker done,
  // while 1 MB was written.
  EXPECT_EQ(meter.Next({125'000'000, 0, 0, 2}, 1 * kSecond),
            "1s  read 1.0 Gbps, avg 1.0 Gbps, 125.0 MB | write 0 bps, avg 0 bps, 0 B | done 0/2");
  EXPECT_EQ(meter.Next({250'000'000, 0, 0, 2}, 2 * kSecond),
            "2s  read 1.0 Gbps, avg 1.0 Gbps, 250.0 MB | write 0 bps, avg 0 bps, 0 B | done 0/2");
  EXPECT_EQ(meter.Next({250'000'000, 1'000'000, 1, 2}, 4 * kSecond + kSecond / 2),
            "4s  read 0 bps, avg 444.4 Mbps, 250.0 MB | write 3.2 Mbps, avg 1.8 Mbps, 1.0 MB | done 1/2");
}

}  // namespace
}  // namespace vornax
