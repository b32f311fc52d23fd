/*
 * Tests Metrics, the per-transfer record. Acting as a reader, it produces ContentWriteSize bytes
 * of upload data in chunks no larger than StepSize, the caller's buffer or what remains, counting
 * them into TotalWrite and WriteCount. Acting as a writer, it counts download bytes into TotalRead
 * and ReadCount and keeps the largest chunk in StepSize. InitNew resets the counters before a
 * transfer but keeps sizes and Done, and Snapshot reads the counters while other threads add to
 * them. LogFinal, LogProgress, PrintFinal and the speed table render the counts as log records and
 * text.
 */
#include "vornax/metrics.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "platform/text/log.hpp"

using vornax::Metrics;

namespace {

// Reads an upload through the record until the end of the stream, with a
// caller buffer of bufSize bytes; returns the chunk sizes.
std::vector<size_t> drain(Metrics& m, size_t bufSize) {
  // Reads are capped at 1000, so a stream that never ends cannot hang the test. Any error must be
  // end of stream, and it stops the loop.
  std::vector<char> buf(bufSize);
  std::vector<size_t> chunks;
  for (int i = 0; i < 1000; ++i) {
    auto r = m.Read(buf);
    if (!r) {
      EXPECT_TRUE(platform::IsEndOfStream(r.error()));
      break;
    }
    chunks.push_back(*r);
  }
  return chunks;
}

TEST(Metrics, UploadIsCutIntoStepSizedChunks) {
  struct Case {
    int64_t size;
    int64_t step;
    size_t buffer;
    std::vector<size_t> chunks;
    int64_t writeCount;
  };
  // Each chunk is the smallest of step, buffer and remainder: 2'500'000 gives 1'048'576 twice plus
  // 402'848. WriteCount also counts the final read that hits the end, so it is 4 there, 5 for 3 ×
  // 32768 + 1696, and 1 for an empty upload.
  const Case cases[] = {
      {0, 1 << 20, 4 << 20, {}, 1},
      {2'500'000, 1 << 20, 4 << 20, {1'048'576, 1'048'576, 402'848}, 4},
      {100'000, 1 << 20, 32 << 10, {32'768, 32'768, 32'768, 1'696}, 5},
  };
  for (const auto& c : cases) {
    Metrics m;
    m.ContentWriteSize = c.size;
    m.StepSize = c.step;
    m.InitNew();
    EXPECT_EQ(drain(m, c.buffer), c.chunks) << c.size;
    EXPECT_EQ(m.TotalWrite, c.size);
    EXPECT_EQ(m.WriteCount, c.writeCount);
  }
}

TEST(Metrics, EmptyReadBufferCountsButProducesNothing) {
  Metrics m;
  m.ContentWriteSize = 10;
  m.StepSize = 10;
  m.InitNew();
  // An empty buffer returns 0 rather than end of stream, and the call still counts in WriteCount.
  auto r = m.Read({});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(m.WriteCount, 1);
  EXPECT_EQ(m.TotalWrite, 0);
}

TEST(Metrics, CloseOfAShortUploadMarksItExpired) {
  Metrics m;
  m.ContentWriteSize = 5000;
  m.StepSize = 1000;
  m.InitNew();
  std::vector<char> buf(1000);
  // After 1000 of 5000 bytes, Close returns no error but marks the record Done, Expired and Valid.
  ASSERT_TRUE(m.Read(buf));
  EXPECT_FALSE(m.Close());
  EXPECT_TRUE(m.Done);
  EXPECT_TRUE(m.Expired);
  EXPECT_TRUE(m.Valid);
}

TEST(Metrics, DownloadCountsChunks) {
  Metrics m;
  m.InitNew();
  // Write returns each chunk's length; StepSize takes the largest chunk, 4096, and 100 + 4096 + 10
  // = 4206 bytes.
  for (size_t n : {100, 4096, 10}) ASSERT_EQ(m.Write(std::string(n, 'x')).value(), n);
  EXPECT_EQ(m.StepSize, 4096);
  EXPECT_EQ(m.ReadCount, 3);
  EXPECT_EQ(m.TotalRead, 4206);
}

TEST(Metrics, InitNewResetsCountersOnly) {
  Metrics m;
  m.ContentReadSize = 7;
  m.StepSize = 9;
  m.Valid = true;
  m.Done = true;
  // WriteCounted(50) raises StepSize from 9 to 50. InitNew then clears the counters and Valid but
  // keeps ContentReadSize, StepSize and Done.
  m.WriteCounted(50);
  m.InitNew();
  EXPECT_EQ(m.TotalRead, 0);
  EXPECT_EQ(m.ReadCount, 0);
  EXPECT_FALSE(m.Valid);
  EXPECT_EQ(m.ContentReadSize, 7);
  EXPECT_EQ(m.StepSize, 50);  // the largest chunk stays
  EXPECT_TRUE(m.Done);
}

TEST(Metrics, ConcurrentWritersAndReaderAgree) {
  Metrics m;
  m.InitNew();
  std::vector<std::thread> writers;
  // Four threads each add 3 bytes 10000 times, which totals 120000. Meanwhile the snapshots taken
  // on this thread must never see TotalRead go down.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) m.WriteCounted(3);
    });
  }
  int64_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    auto s = m.Snapshot();
    EXPECT_GE(s.TotalRead, last);
    last = s.TotalRead;
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(m.Snapshot().TotalRead, 4 * 10000 * 3);
  EXPECT_EQ(m.ReadCount, 40000);
}

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<platform::StringWriter>();
    auto out = std::make_shared<platform::PlainLevelWriter>(*sink_);
    logger_ = platform::Logger({out}, platform::Level::kDebug);
    platform::SetGlobalLevel(platform::Level::kDebug);
  }
  // The JSON text without its "time" member.
  std::string lines() {
    std::string s = sink_->str();
    std::string out;
    size_t pos = 0;
    while ((pos = s.find("\"time\":\"")) != std::string::npos) {
      size_t end = s.find('"', pos + 8);
      out += s.substr(0, pos);
      s = s.substr(end + 1);
    }
    return out + s;
  }
  std::shared_ptr<platform::StringWriter> sink_;
  platform::Logger logger_;
};

TEST_F(Records, FinalRecordOfAValidTransfer) {
  Metrics m;
  m.Target = "http://h/1M";
  m.Logger = logger_.With("job", 3);
  // The average is integer division, 1'250'000 / 3 = 416666, and ReadBPS is 1'250'000 × 8 / 10 s =
  // 1'000'000.
  m.TotalRead = 1'250'000;
  m.ReadCount = 3;
  m.ElapsedTime = std::chrono::seconds(10);
  m.Valid = true;
  m.LogFinal(&m.Logger);
  EXPECT_EQ(lines(),
            "{\"level\":\"info\",\"job\":3,\"TotalRead\":1250000,\"ReadCount\":3,\"AverageReadSize\":416666,"
            "\"TotalWrite\":0,\"WriteCount\":0,\"AverageWriteSize\":0,\"ReadBPS\":1000000,\"WriteBPS\":0,"
            "\"duration\":10,\"url\":\"http://h/1M\",}\n");
}

TEST_F(Records, FinalRecordOfAnInvalidTransferCarriesOnlyTheError) {
  Metrics m;
  m.Logger = logger_.With("job", 1);
  // With Valid false, the record carries only the job tag, and once an error is set, only the
  // error as well.
  m.LogFinal(&m.Logger);
  m.Error = platform::Error("connection refused");
  m.LogFinal(&m.Logger);
  EXPECT_EQ(lines(),
            "{\"level\":\"info\",\"job\":1,}\n"
            "{\"level\":\"info\",\"job\":1,\"error\":\"connection refused\",}\n");
}

TEST_F(Records, ProgressRecord) {
  Metrics m;
  // 1500 ms is logged as Elapsed 1.5 seconds.
  m.ElapsedTime = std::chrono::milliseconds(1500);
  m.TotalRead = 10;
  m.ContentReadSize = 100;
  m.StepSize = 5;
  m.ReadCount = 2;
  m.LogProgress(&logger_);
  EXPECT_EQ(lines(),
            "{\"level\":\"info\",\"Elapsed\":1.5,\"TotalRead\":10,\"ContentReadSize\":100,\"TotalWrite\":0,"
            "\"ContentWriteSize\":0,\"stepsize\":5,\"ReadCount\":2,\"WriteCount\":0,}\n");
}

TEST(PrintFinal, ValidAndFailedRecords) {
  Metrics ok;
  ok.Index = 3;
  ok.TotalRead = 1'250'000;
  ok.ElapsedTime = std::chrono::seconds(10);
  ok.Valid = true;
  platform::StringWriter w;
  // A valid record prints its index and both rates; a record that is not valid prints the job and
  // its error, "<nil>" when none is set.
  ASSERT_TRUE(ok.PrintFinal(w, false));
  EXPECT_EQ(w.str(), "3:Read: 1.0 Mbps Write: 0 bps TotalRead: 1250000 TotalWrite: 0 duration: 10 command: \n");

  Metrics failed;
  failed.Index = 2;
  platform::StringWriter w2;
  ASSERT_TRUE(failed.PrintFinal(w2, false));
  failed.Error = platform::Error("boom");
  ASSERT_TRUE(failed.PrintFinal(w2, false));
  EXPECT_EQ(w2.str(), "job 2 error: <nil>\njob 2 error: boom\n");
}

TEST(SpeedTable, RowsAlignUnderTheHeader) {
  platform::StringWriter out;
  auto table = vornax::NewSpeedReportWriter(out);
  vornax::InitSpeedReport(table);
  // 1'250'000'000 bytes × 8 / 10 s is 1.0 Gbps, and the byte column shows the same count as "1.2
  // GB".
  vornax::SpeedReport(table, "Job 0", std::chrono::seconds(10), 1'250'000'000, 0, "get http://h/1G");
  vornax::SpeedReport(table, "Total", std::chrono::seconds(10), 1'250'000'000, 0, "");
  // Flush writes the aligned rows and must return no error; columns are right-aligned under the
  // header.
  ASSERT_FALSE(table.Flush());
  EXPECT_EQ(out.str(),
            "   Job| Read speed| Write speed|  Time| Bytes read| Bytes written|command\n"
            " Job 0|   1.0 Gbps|       0 bps| 10.00|     1.2 GB|           0 B|get http://h/1G\n"
            " Total|   1.0 Gbps|       0 bps| 10.00|     1.2 GB|           0 B|\n");
}

}  // namespace
