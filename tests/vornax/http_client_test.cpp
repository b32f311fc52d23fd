#include "vornax/http_client.hpp"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "vornax/metrics.hpp"

namespace {

using vornax::JobHTTPClient;

std::shared_ptr<JobHTTPClient> job(const std::string& method, const std::string& target) {
  auto j = std::make_shared<JobHTTPClient>();
  j->Command = method;
  j->Target = target;
  j->finalTarget = target;
  j->Timeout = 8 * platform::kSecond;
  return j;
}

TEST(JobHTTPClient, GoString) {
  auto get = job("GET", "http://h/1M");
  EXPECT_EQ(get->GoString(),
            "HTTP client {Method: GET, URL: \"http://h/1M\", IPversion: 0, Address: , Group: 0, timeout: 8s, delay: "
            "0s, h2c: false, http1.1:false}");
  auto put = job("POST", "http://h/");
  put->ContentSize = 1000;
  put->H2C = true;
  EXPECT_EQ(put->GoString(),
            "HTTP client {Method: POST, URL: \"http://h/\", IPversion: 0, Address: , Group: 0, timeout: 8s, delay: "
            "0s, h2c: true, http1.1:false,size: 1000 (1.0 kB)}");
}

TEST(JobHTTPClient, PrintStringTable) {
  vornax::Metrics record;
  record.ConnInfo.RemoteAddr = "[::1]:7333";
  struct Case {
    std::string method;
    bool h2c, http11;
    int64_t connectMicros;
    int64_t redirects;
    bool verbose;
    std::string want;
  };
  const Case cases[] = {
      {"GET", false, false, 12'007, 0, true, "get http://h/a%20b ([::1]:7333 - 12.007 ms)"},
      {"GET", true, true, 5'042, 0, false, "get -http11 http://h/a%20b ([::1]:7333 - 5.042 ms)"},
      {"POST", true, false, 0, 0, false, "put -h2c http://h/a%20b 10.0 MB ([::1]:7333 - 0.000 ms)"},
      {"GET", false, false, 1, 1, true, "get http://h/a%20b ([::1]:7333 - 0.001 ms) from http://first/"},
      {"GET", false, false, 1, 1, false, "get http://h/a%20b ([::1]:7333 - 0.001 ms)"},
      {"PATCH", false, false, 0, 0, false, "unknown command"},
  };
  for (const auto& c : cases) {
    auto j = job(c.method, c.redirects ? "http://first/" : "http://h/a%20b");
    j->finalTarget = "http://h/a%20b";
    j->H2C = c.h2c;
    j->UseHTTP11 = c.http11;
    j->ContentSize = 10'000'000;
    j->numRedirect = c.redirects;
    j->wm = &record;
    if (c.connectMicros) {
      j->tr.connectStart = platform::Time::Now();
      j->tr.connectDone = j->tr.connectStart;
      j->tr.connectDone.mono += std::chrono::microseconds(c.connectMicros);
    }
    EXPECT_EQ(j->PrintString(c.verbose), c.want);
  }
  // No record, no connection: no destination.
  EXPECT_EQ(job("GET", "http://h/")->GetDestination(), "");
}

TEST(JobHTTPClient, ExpandCopiesIntoOneGroup) {
  auto j = job("GET", "http://h/");
  j->Repeat = 3;
  auto list = j->Expand({}, 2);
  ASSERT_EQ(list.size(), 3u);
  for (auto& w : list) {
    auto* c = dynamic_cast<JobHTTPClient*>(w.get());
    EXPECT_EQ(c->Group, 2);
    EXPECT_NE(c, j.get());
  }
}

TEST(Metrics, DownloadIsCountedInCopyPieces) {
  vornax::Metrics m;
  m.InitNew();
  m.WriteChunks(100'000, 32 << 10);  // 3 whole pieces and a short one
  m.WriteChunks(10, 32 << 10);
  std::lock_guard lock(m.mutex);
  EXPECT_EQ(m.TotalRead, 100'010);
  EXPECT_EQ(m.ReadCount, 5);
  EXPECT_EQ(m.StepSize, 32 << 10);
}

// Progress records of an upload count what the connection reported as
// arrived: a piece produced since the last report is not in them yet, and
// before the connection's first report every piece counts as produced.
TEST(UploadBody, CountsWhatTheConnectionReportedNotWhatWasProduced) {
  vornax::Metrics m;
  m.InitNew();
  {
    std::lock_guard lock(m.mutex);
    m.ContentWriteSize = 3 << 20;
    m.StepSize = 1 << 20;
  }
  auto body = vornax::NewUploadBody(&m);
  std::vector<char> buf(1 << 20);
  auto written = [&] {
    std::lock_guard lock(m.mutex);
    return m.TotalWrite;
  };
  ASSERT_EQ(body->Read(buf).value_or(0), buf.size());
  EXPECT_EQ(written(), 1 << 20) << "no report yet";
  body->Unacknowledged(1 << 19);
  EXPECT_EQ(written(), 1 << 19);
  platform::Duration reportedAt;
  {
    std::lock_guard lock(m.mutex);
    reportedAt = m.ElapsedTime;
  }
  ASSERT_EQ(body->Read(buf).value_or(0), buf.size());
  EXPECT_EQ(written(), 1 << 19) << "a piece not reported";
  {
    std::lock_guard lock(m.mutex);
    EXPECT_EQ(m.ElapsedTime, reportedAt) << "the count and its time go together";
    EXPECT_EQ(m.TotalWriteProcessed, 2 << 20);
  }
  body->Unacknowledged(0);
  EXPECT_EQ(written(), 2 << 20);
}

}  // namespace
