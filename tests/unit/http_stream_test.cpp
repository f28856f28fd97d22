// Reply bodies streamed to a sink: memory, progress, sink errors and the stall limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "../peers/peer_process.h"
#include "base/http.h"
#include "test_support.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillmar::http {
namespace {

using namespace std::chrono_literals;
using test_support::NoProxyEnv;
using testpeer::PeerProcess;

// Checks a download of the peer's pattern (byte i is i % 251) as it streams past.
struct PatternCheck {
  std::uint64_t seen = 0;
  std::uint64_t wrong = 0;
  std::size_t largest = 0;  // the largest chunk
  Result<Flow> operator()(std::string_view chunk) {
    for (unsigned char c : chunk) {
      if (c != seen % 251) ++wrong;
      ++seen;
    }
    largest = std::max(largest, chunk.size());
    return Flow::kMore;
  }
};

struct ProgressLog {
  std::vector<std::uint64_t> received;
  std::vector<std::int64_t> totals;
};

Request Download(const std::string& url, PatternCheck& check, ProgressLog* log = nullptr) {
  Request req{.url = url};
  req.body_sink = [&check](std::string_view chunk) { return check(chunk); };
  if (log) {
    req.progress = [log](std::uint64_t received, std::int64_t total) {
      log->received.push_back(received);
      log->totals.push_back(total);
    };
  }
  return req;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), 0 when unknown.
long StatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// Lowers the peak resident size to the current one, so that a later VmHWM is this test's.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

TEST(HttpStream, LargeDownloadKeepsMemoryFlat) {
  auto env = NoProxyEnv();
  PeerProcess peer({}, "http_peer.py");
  constexpr std::uint64_t kSize = 400ull << 20;
  const bool reset = ResetPeak();
  const long before = reset ? StatusKb("VmRSS") : StatusKb("VmHWM");
  PatternCheck check;
  ProgressLog log;
  auto got = Do({}, Download(peer.url() + "/bytes/" + std::to_string(kSize), check, &log));
  const long peak = StatusKb("VmHWM");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "");
  EXPECT_EQ(check.seen, kSize);
  EXPECT_EQ(check.wrong, 0u);
  ASSERT_FALSE(log.received.empty());
  EXPECT_EQ(log.received.back(), kSize);
  // A whole copy would be 400 MB; the transfer itself needs a buffer or two.
  EXPECT_LT(peak - before, 32 * 1024) << "peak " << peak << " kB, before " << before << " kB";
}

TEST(HttpStream, ProgressWithAndWithoutContentLength) {
  auto env = NoProxyEnv();
  PeerProcess peer({}, "http_peer.py");
  constexpr std::uint64_t kSize = 3u << 20;
  struct Case {
    const char* name;
    std::string query;
    bool sink;
    std::int64_t want_total;
  } cases[] = {
      {"length, streamed", "", true, std::int64_t(kSize)},
      {"chunked, streamed", "?chunked=1", true, -1},
      {"length, kept whole", "", false, std::int64_t(kSize)},
      {"chunked, kept whole", "?chunked=1", false, -1},
  };
  for (const auto& c : cases) {
    PatternCheck check;
    ProgressLog log;
    Request req = Download(peer.url() + "/bytes/" + std::to_string(kSize) + c.query, check, &log);
    if (!c.sink) req.body_sink = nullptr;
    auto got = Do({}, req);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    if (c.sink) {
      EXPECT_EQ(check.seen, kSize) << c.name;
      EXPECT_EQ(got->body.size(), 0u) << c.name;
    } else {
      EXPECT_EQ(got->body.size(), kSize) << c.name;
    }
    ASSERT_GT(log.received.size(), 1u) << c.name;
    EXPECT_EQ(log.received.back(), kSize) << c.name;
    for (std::size_t i = 0; i < log.received.size(); ++i) {
      EXPECT_EQ(log.totals[i], c.want_total) << c.name << " call " << i;
      if (i > 0) {
        EXPECT_GT(log.received[i], log.received[i - 1]) << c.name << " call " << i;
      }
    }
  }
}

TEST(HttpStream, SinkErrorStopsTheTransferAndIsTheError) {
  auto env = NoProxyEnv();
  PeerProcess peer({}, "http_peer.py");
  std::uint64_t taken = 0;
  int calls_after_error = 0;
  bool failed = false;
  Request req{.url = peer.url() + "/bytes/" + std::to_string(400u << 20)};
  req.body_sink = [&](std::string_view chunk) -> Result<Flow> {
    if (failed) ++calls_after_error;
    taken += chunk.size();
    if (taken < (1u << 20)) return Flow::kMore;
    failed = true;
    return Fail(Error{"writing /tmp/quillmar-new: No space left on device", 28});
  };
  auto got = Do({}, req);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "writing /tmp/quillmar-new: No space left on device");
  EXPECT_EQ(got.error().sys_errno, 28);
  EXPECT_EQ(calls_after_error, 0);
  EXPECT_LT(taken, 2u << 20);
}

TEST(HttpStream, ReplyOtherThan200IsNotStreamed) {
  auto env = NoProxyEnv();
  PeerProcess peer({}, "http_peer.py");
  for (const std::string status : {"206", "203", "404", "500"}) {
    PatternCheck check;
    auto got = Do({}, Download(peer.url() + "/bytes/100?status=" + status, check));
    ASSERT_TRUE(got.has_value()) << status << ": " << got.error().message;
    EXPECT_EQ(std::to_string(got->status), status);
    EXPECT_EQ(got->body, "");
    EXPECT_EQ(check.seen, 0u) << status;
  }
  // Redirects are followed, and only the final reply's body reaches the sink.
  PatternCheck check;
  auto got = Do({}, Download(peer.url() + "/redirect/2", check));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(check.seen, 4u);  // "done"
}

// A sink that has what it needs ends the transfer at once, as a success, however much more
// the server would send or however long it would keep the connection open.
TEST(HttpStream, SinkThatIsDoneEndsTheTransfer) {
  auto env = NoProxyEnv();
  PeerProcess peer({}, "http_peer.py");
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"large body", "/bytes/" + std::to_string(400u << 20)},
      {"body that stalls", "/bytes/1000000?stall=100"},  // the peer holds out for a minute
      {"body that drips", "/bytes/1000?drip=500"},
  };
  for (const auto& c : cases) {
    std::uint64_t taken = 0;
    int calls = 0;
    Request req{.url = peer.url() + c.path};
    req.body_sink = [&](std::string_view chunk) -> Result<Flow> {
      ++calls;
      taken += chunk.size();
      return Flow::kDone;
    };
    const auto start = std::chrono::steady_clock::now();
    auto got = Do({}, req);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(got->status, 200) << c.name;
    EXPECT_EQ(got->body, "") << c.name;
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_GE(taken, 1u) << c.name;
    EXPECT_LT(took, 5s) << c.name;
  }
}

TEST(HttpStream, ReadBufferBoundsTheChunks) {
  auto env = NoProxyEnv();
  PeerProcess peer({}, "http_peer.py");
  const std::string url = peer.url() + "/bytes/" + std::to_string(8u << 20);
  PatternCheck plain;
  ASSERT_TRUE(Do({}, Download(url, plain)).has_value());
  EXPECT_EQ(plain.largest, 16384u);  // libcurl's own size
  PatternCheck smaller;
  Request req = Download(url, smaller);
  req.read_buffer = 4096;
  auto got = Do({}, req);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(smaller.seen, 8u << 20);
  EXPECT_EQ(smaller.wrong, 0u);
  EXPECT_EQ(smaller.largest, 4096u);
}

TEST(HttpStream, StallLimit) {
  auto env = NoProxyEnv();
  PeerProcess peer({}, "http_peer.py");
  PeerProcess silent({"--stall", "before"});
  const Client client{.stall_limit = 1s};
  struct Case {
    const char* name;
    std::string url;
    bool sink;
    bool want_ok;
  } cases[] = {
      // libcurl judges the rate over the last few seconds, so a stall after a burst shows only
      // once the burst has left that window; a byte or none keeps the test short.
      {"stops mid-body, streamed", peer.url() + "/bytes/1000000?stall=1", true, false},
      {"stops after its headers, kept whole", peer.url() + "/bytes/1000000?stall=0", false, false},
      {"no reply at all", silent.url() + "/ready", false, false},
      // Ten bytes a second for three seconds: slow, but it never stalls.
      {"slow but steady", peer.url() + "/bytes/30?drip=100", true, true},
  };
  for (const auto& c : cases) {
    PatternCheck check;
    Request req = Download(c.url, check);
    if (!c.sink) req.body_sink = nullptr;
    const auto start = std::chrono::steady_clock::now();
    auto got = Do(client, req);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.want_ok) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
      EXPECT_EQ(check.seen, 30u) << c.name;
      EXPECT_EQ(check.wrong, 0u) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_NE(got.error().message.find("Less than 1 bytes/sec transferred the last 1 seconds"),
              std::string::npos)
        << c.name << ": " << got.error().message;
    EXPECT_LT(took, 20s) << c.name;  // the peer itself holds out for a minute
  }
}

}  // namespace
}  // namespace quillmar::http
