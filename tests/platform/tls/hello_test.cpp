/*
 * Tests the TLS hello helpers at the byte level. BuildClientHello output is split by
 * walkClientHello into a ParsedClientHello, using the bounds-checked reader Walk, and its suites
 * and extensions are checked per version. ServerHello replies are built from a HelloSpec by
 * serverHello, then wrapped by record, split by fragmented and joined by concat, so that each case
 * changes one field. ParseServerHello must answer kHello, kNeedMore or kNotSelected. SelectsOffer
 * is then checked on decoded hellos against the offered version and suite.
 */
#include "platform/tls/hello.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace platform::tls;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the big-endian fields of a message under test; any read past the
// end fails the test and yields zeros.
struct Walk {
  // Keeps a span over the bytes, not a copy, so the buffer must outlive the Walk.
  explicit Walk(std::span<const uint8_t> b) : b(b) {}
  // Reads width bytes as one big-endian number: {0x03, 0x04} with width 2 gives 0x0304. On overrun
  // it returns 0, dropping any bytes already read, and at stays at the end.
  uint32_t n(int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
      if (at >= b.size()) {
        ADD_FAILURE() << "read past the end at " << at;
        return 0;
      }
      v = v << 8 | b[at++];
    }
    return v;
  }
  std::span<const uint8_t> take(size_t len) {
    // at never passes b.size(), so the subtraction cannot wrap. A short block moves at to the end
    // so that later reads fail as well.
    if (b.size() - at < len) {
      ADD_FAILURE() << "block of " << len << " past the end at " << at;
      at = b.size();
      return {};
    }
    auto out = b.subspan(at, len);
    at += len;
    return out;
  }
  size_t left() const { return b.size() - at; }
  std::span<const uint8_t> b;
  size_t at = 0;
};

// The first prefix bytes give the list length, which must equal the rest of the data. The rest is
// read as two-byte values, and an odd final byte is left unread.
std::vector<uint16_t> u16List(std::span<const uint8_t> data, int prefix) {
  Walk w(data);
  size_t len = w.n(prefix);
  EXPECT_EQ(len, w.left()) << "list length";
  std::vector<uint16_t> out;
  while (w.left() >= 2) out.push_back(static_cast<uint16_t>(w.n(2)));
  return out;
}

bool has(const std::vector<uint16_t>& list, uint16_t v) { return std::find(list.begin(), list.end(), v) != list.end(); }

// A ClientHello taken apart by walking its bytes.
struct ParsedClientHello {
  Bytes random, sessionId;
  std::vector<uint16_t> suites;
  Bytes compression;
  std::vector<uint16_t> order;           // extension types as sent
  std::map<uint16_t, Bytes> extensions;  // by type
};

// Expects one handshake record holding the whole ClientHello. The record length is the size less
// its 5-byte header, and the handshake length is the size less 9 (that header plus the 4-byte
// handshake header). Failed checks are recorded and walking goes on.
ParsedClientHello walkClientHello(const Bytes& record) {
  ParsedClientHello p;
  Walk rec(record);
  EXPECT_EQ(rec.n(1), 22u) << "handshake record";
  EXPECT_EQ(rec.n(1), 3u) << "record version major";
  // The minor byte of the record version is read and not checked.
  rec.n(1);
  EXPECT_EQ(rec.n(2), record.size() - 5) << "one record holding it all";
  EXPECT_EQ(rec.n(1), 1u) << "ClientHello";
  EXPECT_EQ(rec.n(3), record.size() - 9) << "handshake length";
  EXPECT_EQ(rec.n(2), 0x0303u) << "legacy_version";
  auto random = rec.take(32);
  p.random.assign(random.begin(), random.end());
  auto sid = rec.take(rec.n(1));
  p.sessionId.assign(sid.begin(), sid.end());
  size_t suitesLen = rec.n(2);
  auto suites = rec.take(suitesLen);
  // Suites come in byte pairs; an odd trailing byte is dropped.
  for (size_t i = 0; i + 1 < suites.size(); i += 2) {
    p.suites.push_back(static_cast<uint16_t>(suites[i] << 8 | suites[i + 1]));
  }
  auto comp = rec.take(rec.n(1));
  p.compression.assign(comp.begin(), comp.end());
  size_t extLen = rec.n(2);
  EXPECT_EQ(extLen, rec.left()) << "extensions end the hello";
  // Each extension is a 2-byte type and a 2-byte length followed by its data. A repeated type is
  // reported, and its later data replaces the earlier.
  while (rec.left() > 0) {
    auto type = static_cast<uint16_t>(rec.n(2));
    auto data = rec.take(rec.n(2));
    EXPECT_FALSE(p.extensions.count(type)) << "extension sent twice: " << type;
    p.order.push_back(type);
    p.extensions[type].assign(data.begin(), data.end());
  }
  return p;
}

// Returns nothing when extension 0 is absent. Otherwise its list must hold just one entry, of name
// type 0, whose 2-byte length covers all the rest.
std::optional<std::string> sniName(const ParsedClientHello& p) {
  auto it = p.extensions.find(0);
  if (it == p.extensions.end()) return std::nullopt;
  Walk w(it->second);
  size_t listLen = w.n(2);
  EXPECT_EQ(listLen, w.left());
  EXPECT_EQ(w.n(1), 0u) << "host_name";
  auto name = w.take(w.n(2));
  EXPECT_EQ(w.left(), 0u);
  return std::string(name.begin(), name.end());
}

TEST(ClientHello, OffersOneSuiteWithTheExtensionsOfItsVersion) {
  struct Case {
    uint16_t version;
    uint16_t suite;
    std::string host;
    std::optional<std::string> sni;
  };
  // IP literals, including a scoped IPv6 one, and the empty host are expected to send no server
  // name. The trailing dot of 'localhost.' is expected to be dropped.
  const Case cases[] = {
      {kVersionTLS12, 0xc02f, "example.com", "example.com"},
      {kVersionTLS12, 0x0005, "127.0.0.1", std::nullopt},
      {kVersionTLS12, 0x000a, "", std::nullopt},
      {kVersionTLS13, 0x1301, "localhost.", "localhost"},
      {kVersionTLS13, 0x1303, "::1", std::nullopt},
      {kVersionTLS13, 0x1302, "fe80::1%lo", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.suite));
    auto hello = BuildClientHello(c.version, c.suite, c.host);
    ASSERT_TRUE(hello) << hello.error().message();
    auto p = walkClientHello(*hello);
    bool tls13 = c.version == kVersionTLS13;
    EXPECT_EQ(p.suites, std::vector<uint16_t>{c.suite});
    EXPECT_EQ(p.compression, Bytes{0});
    // A TLS 1.3 hello carries a 32-byte session id; a TLS 1.2 one carries none.
    EXPECT_EQ(p.sessionId.size(), tls13 ? 32u : 0u);
    EXPECT_EQ(sniName(p), c.sni);

    ASSERT_TRUE(p.extensions.count(10));
    auto groups = u16List(p.extensions[10], 2);
    // Every group a server may be limited to, whatever the version: a
    // server that knows none of the offered groups refuses every suite that
    // needs one.
    for (uint16_t g : {0x001d, 0x001e, 0x0017, 0x0018, 0x0019,           // x25519, x448, secp256r1/384r1/521r1
                       0x0100, 0x0101, 0x0102, 0x0103, 0x0104,           // ffdhe2048 to ffdhe8192
                       0x001a, 0x001b, 0x001c, 0x001f, 0x0020, 0x0021,   // brainpool, TLS 1.2 and 1.3
                       0x0016, 0x0015, 0x0013, 0x0001, 0x000e,           // secp256k1, secp224r1, secp192r1, sect*
                       0x11ec, 0x11eb, 0x11ed, 0x6399, 0x0201, 0x0029}) {  // hybrid and ML-KEM groups, SM2
      EXPECT_TRUE(has(groups, g)) << "group " << std::hex << g;
    }
    EXPECT_EQ(std::set<uint16_t>(groups.begin(), groups.end()).size(), groups.size()) << "a group offered twice";
    EXPECT_EQ(groups.front(), 0x001du) << "the group of the key share first";
    // Extension 11 is a one-byte list length of 1 followed by the single format 0.
    EXPECT_EQ(p.extensions[11], (Bytes{1, 0})) << "uncompressed points";
    ASSERT_TRUE(p.extensions.count(13));
    auto sigs = u16List(p.extensions[13], 2);
    for (uint16_t s : {0x0403, 0x0503, 0x0603, 0x0807, 0x0804, 0x0805, 0x0806, 0x0809, 0x0401, 0x0501, 0x0601,
                       0x0201, 0x0203}) {
      EXPECT_TRUE(has(sigs, s)) << s;
    }
    EXPECT_EQ(p.extensions.count(43), tls13 ? 1u : 0u) << "supported_versions";
    EXPECT_EQ(p.extensions.count(51), tls13 ? 1u : 0u) << "key_share";
    if (tls13) {
      // A list length of 2 followed by the one version 0x0304.
      EXPECT_EQ(p.extensions[43], (Bytes{2, 0x03, 0x04})) << "TLS 1.3 only";
      // The key share list holds one entry: group 0x001d, a 2-byte key length of 32, then the key,
      // with nothing left over.
      Walk ks(p.extensions[51]);
      size_t listLen = ks.n(2);
      EXPECT_EQ(listLen, ks.left());
      EXPECT_EQ(ks.n(2), 0x001du) << "X25519";
      auto key = ks.take(ks.n(2));
      EXPECT_EQ(key.size(), 32u);
      EXPECT_FALSE(std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; }));
      EXPECT_EQ(ks.left(), 0u);
    } else {
      // renegotiation_info holds a single zero byte, the length of an empty field.
      EXPECT_EQ(p.extensions[0xff01], Bytes{0}) << "empty renegotiation_info";
      EXPECT_TRUE(p.extensions.count(23)) << "extended_master_secret";
    }
  }
}

// Two builds with the same arguments must differ in random, session id and key share; with 32
// bytes each, equal values by chance are vanishingly unlikely.
TEST(ClientHello, FreshRandomAndKeyEachTime) {
  auto a = BuildClientHello(kVersionTLS13, 0x1301, "h");
  auto b = BuildClientHello(kVersionTLS13, 0x1301, "h");
  ASSERT_TRUE(a && b);
  auto pa = walkClientHello(*a), pb = walkClientHello(*b);
  EXPECT_NE(pa.random, pb.random);
  EXPECT_NE(pa.sessionId, pb.sessionId);
  EXPECT_NE(pa.extensions[51], pb.extensions[51]);
}

TEST(ClientHello, Refusals) {
  // TLS 1.1 and 0x0305 are refused as versions. A host name of 256 bytes is refused while 255 is
  // accepted, so 255 is the upper bound.
  EXPECT_FALSE(BuildClientHello(0x0302, 0x002f, "h")) << "TLS 1.1";
  EXPECT_FALSE(BuildClientHello(0x0305, 0x1301, "h"));
  EXPECT_FALSE(BuildClientHello(kVersionTLS12, 0x002f, std::string(256, 'a')));
  EXPECT_TRUE(BuildClientHello(kVersionTLS12, 0x002f, std::string(255, 'a')));
}

// ServerHello replies, built field by field so that each case changes one thing.
struct Ext {
  uint16_t type;
  Bytes data;
};

// The defaults form a TLS 1.3-shaped reply: legacy version 0x0303, a random of 32 bytes of 0x42
// and a 32-byte session id. The delta fields let a declared length disagree with the bytes
// actually written.
struct HelloSpec {
  uint16_t legacyVersion = 0x0303;
  Bytes random = Bytes(32, 0x42);
  size_t sessionIdLen = 32;
  uint16_t suite = 0x1301;
  uint8_t compression = 0;
  bool withExtensions = true;
  std::vector<Ext> extensions;
  int extensionsLenDelta = 0;  // added to the true extensions block length
  Bytes trailing;              // after the extensions block
  int handshakeLenDelta = 0;   // added to the true handshake length
};

void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The handshake message (type, 3-byte length, body).
Bytes serverHello(const HelloSpec& s) {
  // For tls12(0xc02f) the body is 2 version + 32 random + 1 session id length + 2 suite + 1
  // compression = 38 bytes. Add 2 for the extensions length and 9 for the two extensions, 49 in
  // all. With its 4-byte header the message is 53 bytes, and record() makes 58.
  Bytes body;
  put16(body, s.legacyVersion);
  body.insert(body.end(), s.random.begin(), s.random.end());
  // The length byte is written as given, while the filler is capped at 255. So sessionIdLen 33
  // writes 33 bytes of 0x5a, and the parser sees a consistent but oversized id.
  body.push_back(static_cast<uint8_t>(s.sessionIdLen));
  body.insert(body.end(), std::min<size_t>(s.sessionIdLen, 255), 0x5a);
  put16(body, s.suite);
  body.push_back(s.compression);
  if (s.withExtensions) {
    Bytes exts;
    for (const auto& e : s.extensions) {
      put16(exts, e.type);
      put16(exts, e.data.size());
      exts.insert(exts.end(), e.data.begin(), e.data.end());
    }
    // The delta shifts only the declared length, never the bytes that follow it.
    put16(body, exts.size() + s.extensionsLenDelta);
    body.insert(body.end(), exts.begin(), exts.end());
  }
  body.insert(body.end(), s.trailing.begin(), s.trailing.end());
  // A delta of 10 claims more than was sent; a delta of -3 claims less than the body.
  size_t len = body.size() + s.handshakeLenDelta;
  Bytes msg{2, static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// Wraps fragment in a record header: type, version (0x0303 unless given) and a 2-byte length.
Bytes record(uint8_t type, const Bytes& fragment, uint16_t version = 0x0303) {
  Bytes r{type, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version)};
  put16(r, fragment.size());
  r.insert(r.end(), fragment.begin(), fragment.end());
  return r;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The fragments of msg cut at the given offsets, each in a record of its own.
Bytes fragmented(const Bytes& msg, std::vector<size_t> cuts) {
  // Cuts must rise and lie inside msg: cuts {1, 3} give records holding bytes [0,1), [1,3) and
  // [3,end). A cut at 0 or a repeated cut would produce an empty handshake record, which the
  // parser is expected to refuse.
  Bytes out;
  size_t from = 0;
  cuts.push_back(msg.size());
  for (size_t to : cuts) {
    out = concat({out, record(22, Bytes(msg.begin() + from, msg.begin() + to))});
    from = to;
  }
  return out;
}

const Ext kSV13{43, {0x03, 0x04}};
const Ext kKeyShare{51, Bytes{0x00, 0x1d, 0x00, 0x20, 0x01, 0x02}};  // contents are not checked
// A reply carrying this random is expected to be decoded as a HelloRetryRequest.
const Bytes kHRRRandom = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
                          0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// No session id, plus two extensions: renegotiation_info holding one zero byte and an empty
// extension 23.
HelloSpec tls12(uint16_t suite) {
  HelloSpec s;
  s.sessionIdLen = 0;
  s.suite = suite;
  s.extensions = {{0xff01, {0}}, {23, {}}};
  return s;
}

// Keeps the 32-byte session id and adds supported_versions naming 0x0304 together with a key
// share. This is why these replies decode to version 0x0304 although legacy_version is 0x0303.
HelloSpec tls13(uint16_t suite) {
  HelloSpec s;
  s.suite = suite;
  s.extensions = {kSV13, kKeyShare};
  return s;
}

TEST(ServerHello, WellFormedReplies) {
  HelloSpec bare = tls12(0x002f);
  bare.withExtensions = false;
  HelloSpec retry = tls13(0x1302);
  retry.random = kHRRRandom;
  // The retry's key_share carries only the 2-byte group 0x0017.
  retry.extensions = {kSV13, {51, {0x00, 0x17}}};
  // A legacy_version of 0x0302 still parses as a hello; refusing TLS 1.1 is left to SelectsOffer.
  HelloSpec old = tls12(0x002f);
  old.legacyVersion = 0x0302;
  HelloSpec svSays12 = tls12(0xc02f);
  svSays12.extensions.push_back({43, {0x03, 0x03}});
  HelloSpec emptyExtensions = tls12(0xc030);
  emptyExtensions.extensions.clear();
  HelloSpec shortSession = tls12(0x009c);
  shortSession.sessionIdLen = 7;

  // A handshake message of type 11 in a record of its own, placed after the hello.
  const Bytes certificate = record(22, {11, 0, 0, 3, 0, 0, 0});
  // An alert record with level 1 and description 112.
  const Bytes unrecognizedName = record(21, {1, 112});
  const Bytes a12 = serverHello(tls12(0xcca8));
  // Cuts after every byte, so each byte of the message travels in a record of its own.
  auto everyByte = [](const Bytes& msg) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < msg.size(); ++i) cuts.push_back(i);
    return cuts;
  };
  struct Case {
    const char* name;
    Bytes reply;
    ServerHello want;
  };
  const Case cases[] = {
      {"TLS 1.2", record(22, serverHello(tls12(0xc02f))), {0x0303, 0xc02f, false}},
      {"TLS 1.2, no extensions block", record(22, serverHello(bare)), {0x0303, 0x002f, false}},
      {"TLS 1.2, empty extensions block", record(22, serverHello(emptyExtensions)), {0x0303, 0xc030, false}},
      {"TLS 1.2, short session id", record(22, serverHello(shortSession)), {0x0303, 0x009c, false}},
      {"TLS 1.2 by supported_versions", record(22, serverHello(svSays12)), {0x0303, 0xc02f, false}},
      {"TLS 1.1", record(22, serverHello(old)), {0x0302, 0x002f, false}},
      {"TLS 1.3", record(22, serverHello(tls13(0x1303))), {0x0304, 0x1303, false}},
      {"HelloRetryRequest", record(22, serverHello(retry)), {0x0304, 0x1302, true}},
      {"more records after it", concat({record(22, serverHello(tls12(0xc013))), certificate}),
       {0x0303, 0xc013, false}},
      {"more messages in its record", record(22, concat({serverHello(tls12(0xc014)), Bytes{11, 0, 0, 0}})),
       {0x0303, 0xc014, false}},
      {"record version 1.0", record(22, serverHello(tls12(0x0035)), 0x0301), {0x0303, 0x0035, false}},
      {"fragmented in the body", fragmented(serverHello(tls13(0x1301)), {40}), {0x0304, 0x1301, false}},
      {"fragmented in the header", fragmented(serverHello(tls13(0x1301)), {1, 3}), {0x0304, 0x1301, false}},
      {"a byte a record", fragmented(a12, everyByte(a12)), {0x0303, 0xcca8, false}},
      // A warning (unrecognized_name) does not end the handshake: the reply follows it.
      {"after a warning", concat({unrecognizedName, record(22, serverHello(tls12(0xc030)))}), {0x0303, 0xc030, false}},
      {"after two warnings in one record",
       concat({record(21, {1, 112, 1, 100}), record(22, serverHello(tls13(0x1302)))}),
       {0x0304, 0x1302, false}},
      {"HelloRetryRequest after a warning", concat({unrecognizedName, record(22, serverHello(retry))}),
       {0x0304, 0x1302, true}},
      {"a warning between fragments", concat({record(22, Bytes(a12.begin(), a12.begin() + 10)), unrecognizedName,
                                              record(22, Bytes(a12.begin() + 10, a12.end()))}),
       {0x0303, 0xcca8, false}},
  };
  for (const auto& c : cases) {
    auto r = ParseServerHello(c.reply);
    // ASSERT stops at the first case not decoded as a hello, so the fields below are never read
    // from a failed parse.
    ASSERT_EQ(r.outcome, HelloOutcome::kHello) << c.name;
    EXPECT_EQ(r.hello.Version, c.want.Version) << c.name;
    EXPECT_EQ(r.hello.CipherSuite, c.want.CipherSuite) << c.name;
    EXPECT_EQ(r.hello.HelloRetryRequest, c.want.HelloRetryRequest) << c.name;
  }
}

// Every proper prefix of a well-formed reply is undecided: nothing is read
// past what arrived, and nothing is decided on a part.
TEST(ServerHello, EveryTruncationNeedsMore) {
  const Bytes replies[] = {
      record(22, serverHello(tls12(0xc02f))),
      record(22, serverHello(tls13(0x1301))),
      fragmented(serverHello(tls13(0x1302)), {2, 50}),
      concat({record(21, {1, 112}), record(22, serverHello(tls12(0xc02f)))}),
  };
  for (const auto& full : replies) {
    // n stops one short of full.size(); the full reply is checked after the loop.
    for (size_t n = 0; n < full.size(); ++n) {
      // A copy of exactly n bytes, so that a read past it is a fault the sanitizers see.
      Bytes part(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
      EXPECT_EQ(ParseServerHello(part).outcome, HelloOutcome::kNeedMore) << n << " of " << full.size();
    }
    EXPECT_EQ(ParseServerHello(full).outcome, HelloOutcome::kHello);
  }
}

TEST(ServerHello, HostileAndMalformedReplies) {
  // Takes the spec by value, applies one change and returns the result as a single handshake
  // record.
  auto with = [](HelloSpec s, auto change) {
    change(s);
    return record(22, serverHello(s));
  };
  const Bytes hello12 = serverHello(tls12(0xc02f));
  struct Case {
    const char* name;
    Bytes reply;
    HelloOutcome want;
  };
  // A level of 2 decides at once. A level of 1 waits for its description and is passed over unless
  // that description is 0. Any other level, an odd or empty alert record, or a non-handshake
  // record after a warning is refused. Record lengths are limited at 0x4100: 0x4101 is refused
  // from the header alone, while 0x4100 waits for more.
  const Case cases[] = {
      {"alert", record(21, {2, 40}), HelloOutcome::kNotSelected},
      // Until its level arrives an alert may be a warning, which is passed over.
      {"alert, header only", Bytes{21, 3, 3}, HelloOutcome::kNeedMore},
      {"alert, first byte only", Bytes{21}, HelloOutcome::kNeedMore},
      {"fatal alert, level only", Bytes{21, 3, 3, 0, 2, 2}, HelloOutcome::kNotSelected},
      {"warning, description missing", Bytes{21, 3, 3, 0, 2, 1}, HelloOutcome::kNeedMore},
      {"warning, then nothing", record(21, {1, 112}), HelloOutcome::kNeedMore},
      {"warning close_notify", concat({record(21, {1, 0}), record(22, hello12)}), HelloOutcome::kNotSelected},
      {"warning, then a fatal alert in its record", record(21, {1, 112, 2, 40}), HelloOutcome::kNotSelected},
      {"warning, then a fatal alert", concat({record(21, {1, 112}), record(21, {2, 112})}), HelloOutcome::kNotSelected},
      {"alert of level 3", concat({record(21, {3, 112}), record(22, hello12)}), HelloOutcome::kNotSelected},
      {"alert record of odd length", concat({record(21, {1, 112, 1}), record(22, hello12)}),
       HelloOutcome::kNotSelected},
      {"empty alert record", concat({record(21, {}), record(22, hello12)}), HelloOutcome::kNotSelected},
      {"warning, then application data", concat({record(21, {1, 112}), record(23, hello12)}),
       HelloOutcome::kNotSelected},
      {"application data", record(23, hello12), HelloOutcome::kNotSelected},
      {"ChangeCipherSpec record first", concat({record(20, {1}), record(22, hello12)}), HelloOutcome::kNotSelected},
      {"an HTTP answer", Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'}, HelloOutcome::kNotSelected},
      {"record version 2", record(22, hello12, 0x0200), HelloOutcome::kNotSelected},
      {"empty handshake record", concat({record(22, {}), record(22, hello12)}), HelloOutcome::kNotSelected},
      {"record too long", Bytes{22, 3, 3, 0x41, 0x01}, HelloOutcome::kNotSelected},
      {"record at the limit, incomplete", Bytes{22, 3, 3, 0x41, 0x00, 2}, HelloOutcome::kNeedMore},
      {"not a ServerHello", record(22, {11, 0, 0, 0}), HelloOutcome::kNotSelected},
      {"HelloRequest", record(22, {0, 0, 0, 0}), HelloOutcome::kNotSelected},
      {"handshake longer than any ServerHello", record(22, {2, 0x01, 0x00, 0x48, 3, 3}), HelloOutcome::kNotSelected},
      {"handshake longer than what arrived", with(tls12(0xc02f), [](HelloSpec& s) { s.handshakeLenDelta = 10; }),
       HelloOutcome::kNeedMore},
      {"handshake shorter than its body", with(tls12(0xc02f), [](HelloSpec& s) { s.handshakeLenDelta = -3; }),
       HelloOutcome::kNotSelected},
      {"body cut before the suite", record(22, {2, 0, 0, 5, 3, 3, 1, 2, 3}), HelloOutcome::kNotSelected},
      {"session id of 33", with(tls12(0xc02f), [](HelloSpec& s) { s.sessionIdLen = 33; }), HelloOutcome::kNotSelected},
      {"session id of 255", with(tls12(0xc02f), [](HelloSpec& s) { s.sessionIdLen = 255; }),
       HelloOutcome::kNotSelected},
      {"compression", with(tls12(0xc02f), [](HelloSpec& s) { s.compression = 1; }), HelloOutcome::kNotSelected},
      {"extensions block past the end", with(tls12(0xc02f), [](HelloSpec& s) { s.extensionsLenDelta = 1; }),
       HelloOutcome::kNotSelected},
      {"extensions block short of the end", with(tls12(0xc02f), [](HelloSpec& s) { s.extensionsLenDelta = -1; }),
       HelloOutcome::kNotSelected},
      {"trailing byte", with(tls12(0xc02f), [](HelloSpec& s) { s.trailing = {0}; }), HelloOutcome::kNotSelected},
      {"half an extensions length", with(tls12(0xc02f), [](HelloSpec& s) {
         // No extensions block is written, so the single zero byte stands where a 2-byte
         // extensions length would begin.
         s.withExtensions = false;
         s.trailing = {0};
       }),
       HelloOutcome::kNotSelected},
      {"extension longer than the block", with(tls12(0xc02f), [](HelloSpec& s) {
         s.extensions.clear();
         s.trailing = {0, 6, 0xff, 0x01, 0x00, 0x09, 0, 0};  // block of 6, extension claims 9
         s.withExtensions = false;
       }),
       HelloOutcome::kNotSelected},
      {"extension header cut", with(tls12(0xc02f), [](HelloSpec& s) {
         // A block of 3 bytes holds the type 0x0017 and only one byte of its length.
         s.withExtensions = false;
         s.trailing = {0, 3, 0x00, 0x17, 0x00};
       }),
       HelloOutcome::kNotSelected},
      {"repeated extension", with(tls13(0x1301), [](HelloSpec& s) { s.extensions.push_back(kKeyShare); }),
       HelloOutcome::kNotSelected},
      {"supported_versions of 3 bytes", with(tls13(0x1301), [](HelloSpec& s) { s.extensions[0].data = {3, 4, 0}; }),
       HelloOutcome::kNotSelected},
      {"supported_versions of 1 byte", with(tls13(0x1301), [](HelloSpec& s) { s.extensions[0].data = {3}; }),
       HelloOutcome::kNotSelected},
      {"supported_versions beside legacy 1.1", with(tls13(0x1301), [](HelloSpec& s) { s.legacyVersion = 0x0302; }),
       HelloOutcome::kNotSelected},
      {"legacy_version 1.3", with(tls12(0x1301), [](HelloSpec& s) { s.legacyVersion = 0x0304; }),
       HelloOutcome::kNotSelected},
      {"HelloRetryRequest without supported_versions", with(tls12(0x1301), [](HelloSpec& s) { s.random = kHRRRandom; }),
       HelloOutcome::kNotSelected},
      {"alert between fragments", concat({record(22, Bytes(hello12.begin(), hello12.begin() + 10)), record(21, {2, 40}),
                                          record(22, Bytes(hello12.begin() + 10, hello12.end()))}),
       HelloOutcome::kNotSelected},
      {"nothing", Bytes{}, HelloOutcome::kNeedMore},
  };
  // A declared handshake length longer than what arrived means waiting. A body that ends early or
  // leaves bytes over is refused. 'body cut before the suite' declares 5 bytes: the version, a
  // session id length of 1, that one byte and one byte of the suite.
  for (const auto& c : cases) EXPECT_EQ(ParseServerHello(c.reply).outcome, c.want) << c.name;
}

TEST(ServerHello, SelectsOnlyTheOfferedSuiteAtTheOfferedVersion) {
  struct Case {
    ServerHello hello;
    uint16_t version, suite;
    bool want;
  };
  // A hello selects the offer only when version and suite both match exactly. The retry flag does
  // not change that, as the two 0x0304/0x1301 cases show.
  const Case cases[] = {
      {{0x0303, 0xc02f, false}, kVersionTLS12, 0xc02f, true},
      {{0x0303, 0xc030, false}, kVersionTLS12, 0xc02f, false},  // another suite
      {{0x0302, 0xc02f, false}, kVersionTLS12, 0xc02f, false},  // TLS 1.1
      {{0x0304, 0xc02f, false}, kVersionTLS12, 0xc02f, false},  // TLS 1.3 for a TLS 1.2 offer
      {{0x0304, 0x1301, false}, kVersionTLS13, 0x1301, true},
      {{0x0304, 0x1301, true}, kVersionTLS13, 0x1301, true},    // a retry still selects
      {{0x0303, 0x1301, false}, kVersionTLS13, 0x1301, false},  // TLS 1.2 for a TLS 1.3 offer
      {{0x0304, 0x1302, true}, kVersionTLS13, 0x1301, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SelectsOffer(c.hello, c.version, c.suite), c.want)
        << std::hex << c.hello.Version << " " << c.hello.CipherSuite << " for " << c.version << " " << c.suite;
  }
}

}  // namespace
