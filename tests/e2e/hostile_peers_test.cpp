// The built server against HTTP/2 peers that attack it, over h2c and over
// TLS: each attack must end with a GOAWAY that says why, within bounds of
// time and memory, and leave the server serving others.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/h2_raw.hpp"
#include "support/process.hpp"
#include "support/vornax_server.hpp"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string kBinary = VORNAX_BINARY;

// A sanitizer build holds freed memory back (quarantine): its resident size
// says nothing about what the server keeps.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kMemoryMeasurable = false;
#else
constexpr bool kMemoryMeasurable = true;
#endif

struct Mode {
  std::string name;
  bool tls;
};
const Mode kModes[] = {{"h2c", false}, {"tls", true}};

class HostilePeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    h2c_ = new VornaxServer(kBinary, {"-h2c", "-d", "5m"});
    tls_ = new VornaxServer(kBinary, {"-self", "-d", "5m"});
  }
  static void TearDownTestSuite() {
    for (auto* s : {h2c_, tls_}) {
      s->process->Signal(SIGINT);
      s->process->Wait();
      delete s;
    }
  }
  void SetUp() override {
    ASSERT_TRUE(h2c_->ready) << h2c_->process->Err();
    ASSERT_TRUE(tls_->ready) << tls_->process->Err();
  }

  static VornaxServer& server(const Mode& m) { return m.tls ? *tls_ : *h2c_; }

  // A connection that has exchanged SETTINGS with the server.
  static std::unique_ptr<RawClient> attacker(const Mode& m, Settings* serverSettings = nullptr) {
    auto c = std::make_unique<RawClient>(server(m).port, ClientOptions{.tls = m.tls});
    EXPECT_TRUE(c->connected()) << c->error();
    auto s = c->Handshake();
    EXPECT_TRUE(s) << "no SETTINGS from the server";
    if (s && serverSettings) *serverSettings = *s;
    return c;
  }

  // A well-behaved download on a connection of its own still gets every byte.
  static void expectStillServing(const Mode& m) {
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "-o", "/dev/null", "-w",
                                     "%{http_code} %{size_download}"};
    if (m.tls) {
      argv.insert(argv.end(), {"-k", "--http2", server(m).url("/10M", "https")});
    } else {
      argv.insert(argv.end(), {"--http2-prior-knowledge", server(m).url("/10M")});
    }
    auto out = testsupport::Run(argv, 90s);
    EXPECT_EQ(out.out, "200 10485760") << out.err;
  }

  // Reads until the GOAWAY (answering nothing but PINGs) and expects its code.
  static void expectGoaway(RawClient& c, uint32_t code) {
    if (!c.goaway()) c.Until(isType(kGoaway, 0), nullptr, 15s);
    ASSERT_TRUE(c.goaway()) << (c.wasReset() ? "reset" : c.peerClosed() ? "closed" : "nothing") << " instead";
    EXPECT_EQ(ErrorCodeName(c.goaway()->code), ErrorCodeName(code));
    EXPECT_TRUE(c.WaitEof(15s)) << "the connection stays open after its GOAWAY";
  }

  static VornaxServer* h2c_;
  static VornaxServer* tls_;
};
VornaxServer* HostilePeers::h2c_ = nullptr;
VornaxServer* HostilePeers::tls_ = nullptr;

// Streams opened and cancelled at once, connection after connection: each
// is sent away after a bounded number, and what the streams held is freed.
TEST_F(HostilePeers, RapidResetIsSentAwayAndMemoryStaysBounded) {
  constexpr uint32_t kMaxStreams = 100'000;  // per connection, should the server never object
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    long before = server(m).ResidentKiB();
    long peak = before;
    auto end = std::chrono::steady_clock::now() + 30s;
    for (int conn = 0; conn < 8 && std::chrono::steady_clock::now() < end; ++conn) {
      auto c = attacker(m);
      uint32_t id = 1;
      while (id / 2 < kMaxStreams && !c->goaway() && !c->peerClosed()) {
        std::string batch;
        for (int i = 0; i < 100; ++i, id += 2) batch += request(id, "GET", "/1G", true) + rstFrame(id, kCancel);
        if (!c->Send(batch)) break;
        c->Poll();
      }
      expectGoaway(*c, kEnhanceYourCalm);
      // What the attacker got into the socket buffers meanwhile depends on
      // the machine; the streams the server took before it stopped do not.
      if (c->goaway()) {
        EXPECT_LT(c->goaway()->lastStream / 2, 10'000u);
      }
      peak = std::max(peak, server(m).ResidentKiB());
    }
    if (kMemoryMeasurable) {
      EXPECT_LT(peak - before, 50 << 10) << "resident KiB before " << before << ", peak " << peak;
    }
    expectStillServing(m);
  }
}

// One large entry in the decoder's table, then header blocks made of one-byte
// references to it: a few refused blocks, then the connection ends.
TEST_F(HostilePeers, HpackBombIsSentAway) {
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    Settings settings;
    auto c = attacker(m, &settings);
    size_t maxFrame = settingOr(settings, kMaxFrameSize, 16384);
    std::string pseudo = headerBlock(requestFields("GET", "/1"));
    ASSERT_TRUE(c->Send(headersFrame(1, pseudo + indexedLiteral("x-big", std::string(4000, 'a')), true, true)));
    std::string bomb = pseudo + newestEntryRefs(maxFrame - pseudo.size());
    int blocks = 0;
    for (uint32_t id = 3; blocks < 64 && !c->goaway() && !c->peerClosed(); id += 2, ++blocks) {
      if (!c->Send(headersFrame(id, bomb, true, true))) break;
      c->Poll();
    }
    expectGoaway(*c, kEnhanceYourCalm);
    EXPECT_LT(blocks, 64);
    expectStillServing(m);
  }
}

// Frames that demand an answer, or a header block that never ends, sent by a
// peer that does not read: the GOAWAY must still reach it once it does.
TEST_F(HostilePeers, FloodsEndWithGoaway) {
  struct Flood {
    std::string name;
    std::string opening;                  // sent once first
    std::function<std::string(int)> next;  // the i-th frame of the flood
  };
  const std::string field = headerBlock({{"x-a", std::string(50, 'b')}});
  const Flood floods[] = {
      {"PING", "", [](int i) { return pingFrame(static_cast<uint64_t>(i)); }},
      {"SETTINGS", "", [](int) { return settingsFrame({}); }},
      {"CONTINUATION", headersFrame(1, headerBlock(requestFields("GET", "/1")), false, true),
       [&](int) { return continuationFrame(1, field, false); }},
  };
  for (const auto& m : kModes) {
    for (const auto& f : floods) {
      SCOPED_TRACE(m.name + " " + f.name);
      auto c = attacker(m);
      ASSERT_TRUE(f.opening.empty() || c->Send(f.opening));
      // At most 200,000 frames, and no more once the server stops taking them.
      for (int i = 0; i < 200'000;) {
        std::string batch;
        for (int k = 0; k < 1000; ++k, ++i) batch += f.next(i);
        if (!c->Send(batch, 2s)) break;
      }
      expectGoaway(*c, kEnhanceYourCalm);
    }
    expectStillServing(m);
  }
}

// Downloads written one byte at a time, on streams whose client reads
// nothing for a while: the server holds little for them. Kept as one piece
// per write, the bookkeeping alone would be tens of bytes for every byte.
TEST_F(HostilePeers, OneByteWritesHoldLittleMemory) {
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    long before = server(m).ResidentKiB();
    auto c = attacker(m);
    ASSERT_TRUE(c->Send(settingsFrame({{kInitialWindowSize, 1u << 30}}) + windowUpdateFrame(0, 0x3f'ff'00'00) +
                        request(1, "GET", "/1G?chunk_size=1", true) + request(3, "GET", "/1G?chunk_size=1", true)));
    // The handlers write until the socket's buffers and what the streams may
    // hold are full.
    std::this_thread::sleep_for(2s);
    long held = server(m).ResidentKiB();
    if (kMemoryMeasurable) {
      EXPECT_LT(held - before, 50 << 10) << "resident KiB before " << before << ", while held " << held;
    }
    size_t got = 0;
    c->Until([&](const Frame& f) {
      if (f.type == kData) got += f.payload.size();
      return got >= (4u << 20);
    });
    EXPECT_GE(got, 4u << 20);
  }
  expectStillServing(kModes[0]);
}

}  // namespace
