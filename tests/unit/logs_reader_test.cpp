/*
 * Checks how RunReader turns run-log JSON into records and how one reader behaves across many
 * documents. ReadDocument gives a full PlaybookRun, flattened by Dump into one text per run.
 * LoadDocument or Load fills a reader, after which ParseLoaded, FiguresLoaded and ViewLoaded each
 * work on the document last loaded, one after another on the same load. The tables pin the reading
 * rules: key matching, nulls, repeats, integer range, text repair, and that any wrong type fails
 * the whole document. Later tests fork under an address-space limit and measure the heap to check
 * what the reader keeps after running out of memory or building a view.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "logs/internal.h"
#include "logs/logs.h"
#include "logs_test_support.h"

namespace quillmar::logs {
namespace {

using test_support::LoadDocument;
using test_support::ReadDocument;

// One line per record, so that a whole run compares as one text.
std::string Dump(const PlaybookRun& run) {
  // Header fields come first, then one line per host in the map's order, which the expected texts
  // show to be by name.
  std::string out = "playbook=" + run.Playbook + " start=" + run.StartTime + " end=" + run.EndTime +
                    " total=" + std::to_string(run.TotalHosts);
  for (const auto& [name, h] : run.Hosts) {
    out += "\n[" + name + "] status=" + h.Status;
    // error= is written only when ErrorOutput holds a value, so a null or absent error output
    // reads differently from an empty object.
    if (h.ErrorOutput) {
      const ErrorDetail& e = *h.ErrorOutput;
      out += " error={msg=" + e.Msg + " stdout=" + e.Stdout + " stderr=" + e.Stderr +
             " rc=" + std::to_string(e.RC) + " module=" + e.Module + "}";
    }
    // Summary is printed for every host, so a missing summary shows as five zeros.
    const HostSummary& s = h.Summary;
    out += " ok=" + std::to_string(s.OK) + " failures=" + std::to_string(s.Failures) +
           " unreachable=" + std::to_string(s.Unreachable) +
           " changed=" + std::to_string(s.Changed) + " skipped=" + std::to_string(s.Skipped);
  }
  return out;
}

// A run log exactly as the plugin writes it.
constexpr const char* kPluginDocument = R"({
  "playbook": "d\u00e9ploy web.yml",
  "start_time": "2024-05-01T10:20:30",
  "end_time": "2024-05-01T10:21:00.000001",
  "total_hosts": 3,
  "hosts": {
    "db": {
      "status": "unreachable",
      "error_output": {
        "msg": "Failed to connect",
        "stdout": "",
        "stderr": "",
        "rc": -1,
        "module": "connection"
      },
      "summary": {
        "ok": 0,
        "failures": 0,
        "unreachable": 1,
        "changed": 0,
        "skipped": 0
      }
    },
    "web1": {
      "status": "failed",
      "error_output": {
        "msg": "non-zero return code",
        "stdout": "out\n",
        "stderr": "line1\nline2\n",
        "rc": 2,
        "module": "ansible.builtin.command"
      },
      "summary": {
        "ok": 1,
        "failures": 1,
        "unreachable": 0,
        "changed": 0,
        "skipped": 0
      }
    },
    "web2": {
      "status": "success",
      "error_output": null,
      "summary": {
        "ok": 4,
        "failures": 0,
        "unreachable": 0,
        "changed": 2,
        "skipped": 1
      }
    }
  }
})";

// Keys match in any letter case, and unknown keys are skipped whatever their value. A null text,
// integer or summary leaves the field as it was. A later text or integer overrides, hosts objects
// merge while a repeated host is read from scratch, summaries and error outputs merge, and a null
// hosts or error_output clears. Both int64 limits are accepted, and -0 reads as 0.
TEST(LogsReaderTest, ReadsValidDocuments) {
  struct Case {
    std::string name;
    std::string json;
    std::string want;
  } cases[] = {
      {"plugin form", kPluginDocument,
       "playbook=d\u00e9ploy web.yml start=2024-05-01T10:20:30 end=2024-05-01T10:21:00.000001 "
       "total=3\n"
       "[db] status=unreachable error={msg=Failed to connect stdout= stderr= rc=-1 "
       "module=connection} ok=0 failures=0 unreachable=1 changed=0 skipped=0\n"
       "[web1] status=failed error={msg=non-zero return code stdout=out\n stderr=line1\nline2\n "
       "rc=2 module=ansible.builtin.command} ok=1 failures=1 unreachable=0 changed=0 skipped=0\n"
       "[web2] status=success ok=4 failures=0 unreachable=0 changed=2 skipped=1"},
      {"top-level null", " null\n", "playbook= start= end= total=0"},
      {"empty object", "{}", "playbook= start= end= total=0"},
      {"keys in other letter case, unknown keys skipped",
       R"({"PLAYBOOK":"p","Total_Hosts":5,"rescued":1.5,"ignored":[1,{"a":null}],
           "HOSTS":{"h":{"Status":"success","SUMMARY":{"Ok":1}}}})",
       "playbook=p start= end= total=5\n"
       "[h] status=success ok=1 failures=0 unreachable=0 changed=0 skipped=0"},
      {"null everywhere leaves fields empty",
       R"({"playbook":null,"start_time":null,"end_time":null,"total_hosts":null,
           "hosts":{"a":null,"b":{"status":null,"error_output":null,"summary":null},
                    "c":{"error_output":{"msg":null,"stdout":null,"stderr":null,"rc":null,
                                         "module":null}}}})",
       "playbook= start= end= total=0\n"
       "[a] status= ok=0 failures=0 unreachable=0 changed=0 skipped=0\n"
       "[b] status= ok=0 failures=0 unreachable=0 changed=0 skipped=0\n"
       "[c] status= error={msg= stdout= stderr= rc=0 module=} ok=0 failures=0 unreachable=0 "
       "changed=0 skipped=0"},
      {"empty error_output is present, not none", R"({"hosts":{"h":{"error_output":{}}}})",
       "playbook= start= end= total=0\n"
       "[h] status= error={msg= stdout= stderr= rc=0 module=} ok=0 failures=0 unreachable=0 "
       "changed=0 skipped=0"},
      {"null hosts gives no hosts", R"({"hosts":null})", "playbook= start= end= total=0"},
      {"empty host name kept", R"({"hosts":{"":{"status":"failed"}}})",
       "playbook= start= end= total=0\n"
       "[] status=failed ok=0 failures=0 unreachable=0 changed=0 skipped=0"},
      {"integer limits",
       R"({"total_hosts":-9223372036854775808,"hosts":{"h":{"summary":{"ok":9223372036854775807,
           "failures":-0}}}})",
       "playbook= start= end= total=-9223372036854775808\n"
       "[h] status= ok=9223372036854775807 failures=0 unreachable=0 changed=0 skipped=0"},
      {"a later key overrides, null keeps texts and integers",
       R"({"playbook":"a","Playbook":"b","playbook":null,"total_hosts":2,"total_hosts":null})",
       "playbook=b start= end= total=2"},
      {"repeated hosts objects merge, a repeated host is read afresh",
       R"({"hosts":{"x":{"status":"failed"},"y":{"status":"failed"}},
           "hosts":{"y":{"summary":{"ok":1}},"z":{}}})",
       "playbook= start= end= total=0\n"
       "[x] status=failed ok=0 failures=0 unreachable=0 changed=0 skipped=0\n"
       "[y] status= ok=1 failures=0 unreachable=0 changed=0 skipped=0\n"
       "[z] status= ok=0 failures=0 unreachable=0 changed=0 skipped=0"},
      {"null hosts clears earlier hosts", R"({"hosts":{"x":{}},"hosts":null})",
       "playbook= start= end= total=0"},
      {"repeated summary and error_output merge, null summary keeps, null error_output clears",
       R"({"hosts":{"h":{"summary":{"ok":1},"summary":{"changed":2},"summary":null,
                         "error_output":{"msg":"m"},"error_output":{"rc":3}},
                    "k":{"error_output":{"msg":"m"},"error_output":null}}})",
       "playbook= start= end= total=0\n"
       "[h] status= error={msg=m stdout= stderr= rc=3 module=} ok=1 failures=0 unreachable=0 "
       "changed=2 skipped=0\n"
       "[k] status= ok=0 failures=0 unreachable=0 changed=0 skipped=0"},
      {"lone surrogate escapes read as U+FFFD, pairs and escaped backslashes stay",
       R"({"playbook":"a\udcffb\ud800","start_time":"\\udcff","end_time":"\ud83d\ude00\ud800\u0041"})",
       "playbook=a\ufffdb\ufffd start=\\udcff end=\U0001F600\ufffdA total=0"},
      {"raw invalid UTF-8 reads as U+FFFD", "{\"playbook\":\"a\xff\xc3(\xed\xa0\x80z\"}",
       "playbook=a\ufffd\ufffd(\ufffd\ufffd\ufffdz start= end= total=0"},
  };
  // Bad text becomes U+FFFD: one for each lone surrogate escape, and one for each byte of invalid
  // raw UTF-8, so the three bytes of an encoded surrogate give three.
  for (const auto& c : cases) {
    const auto run = ReadDocument(c.json);
    ASSERT_TRUE(run.has_value()) << c.name << ": " << run.error().message;
    EXPECT_EQ(Dump(*run), c.want) << c.name;
  }
}

// A wrong type anywhere, even after fields that read well, fails the whole document with a
// non-empty message. Integers must have no fraction or exponent and must fit int64. The top level
// must be one object or null with nothing after it. A byte-order mark, a raw control character or
// an unknown escape also fails, the last even beside a lone surrogate that alone would be
// repaired.
TEST(LogsReaderTest, RejectsInvalidDocumentsAsAWhole) {
  struct Case {
    std::string name;
    std::string json;
  } cases[] = {
      {"empty file", ""},
      {"only blanks", " \n\t"},
      {"syntax error", R"({"playbook":"p",})"},
      {"unterminated", R"({"playbook":"p")"},
      {"trailing content", R"({"playbook":"p"} x)"},
      {"second value", R"({"playbook":"p"}{})"},
      {"second null", "null null"},
      {"top level array", "[]"},
      {"top level string", R"("x")"},
      {"top level number", "5"},
      {"fraction", R"({"total_hosts":1.0})"},
      {"exponent", R"({"total_hosts":1e3})"},
      {"integer as string", R"({"total_hosts":"1"})"},
      {"boolean", R"({"total_hosts":true})"},
      {"beyond int64", R"({"total_hosts":9223372036854775808})"},
      {"below int64", R"({"total_hosts":-9223372036854775809})"},
      {"rc with fraction", R"({"hosts":{"h":{"error_output":{"rc":1.0}}}})"},
      {"msg as a list", R"({"hosts":{"h":{"error_output":{"msg":["a","b"]}}}})"},
      {"stdout as a number", R"({"hosts":{"h":{"error_output":{"stdout":1}}}})"},
      {"status as a number", R"({"hosts":{"h":{"status":1}}})"},
      {"playbook as an object", R"({"playbook":{}})"},
      {"hosts as an array", R"({"hosts":[]})"},
      {"host as a string", R"({"hosts":{"h":"success"}})"},
      {"summary as an array", R"({"hosts":{"h":{"summary":[]}}})"},
      {"summary counter as a string", R"({"hosts":{"h":{"summary":{"ok":"1"}}}})"},
      {"error_output as a string", R"({"hosts":{"h":{"error_output":"boom"}}})"},
      {"wrong type after good fields", R"({"playbook":"p","total_hosts":2,"end_time":false})"},
      {"unknown escape", R"({"playbook":"\q"})"},
      {"unknown escape beside a lone surrogate", R"({"playbook":"\udcff\q"})"},
      {"raw control character", "{\"playbook\":\"a\tb\"}"},
      {"byte-order mark", "\xef\xbb\xbf{}"},
  };
  for (const auto& c : cases) {
    const auto run = ReadDocument(c.json);
    EXPECT_FALSE(run.has_value()) << c.name << ": " << (run ? Dump(*run) : "");
    if (!run) {
      EXPECT_FALSE(run.error().message.empty()) << c.name;
    }
  }
}

// The message names both the host and the key whose value had the wrong type.
TEST(LogsReaderTest, ErrorNamesTheFieldThatFailed) {
  const auto run = ReadDocument(R"({"hosts":{"web1":{"error_output":{"rc":"2"}}}})");
  ASSERT_FALSE(run.has_value());
  EXPECT_NE(run.error().message.find("web1"), std::string::npos) << run.error().message;
  EXPECT_NE(run.error().message.find("rc"), std::string::npos) << run.error().message;
}

TEST(LogsReaderTest, OneReaderReadsManyDocumentsOfAnySize) {
  // A large document followed by small ones and a failed one: nothing of an earlier document
  // may leak into a later one.
  std::string big = R"({"playbook":"big","hosts":{)";
  // 5000 hosts make the first document many times the size of the later ones.
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) big += ",";
    big += "\"h" + std::to_string(i) + "\":{\"status\":\"success\"}";
  }
  big += "}}";
  RunReader reader;
  ASSERT_TRUE(LoadDocument(reader, big));
  auto first = reader.ParseLoaded();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->Hosts.size(), 5000u);
  // This one holds a text needing repair and a field of the wrong type, so it fails partway; the
  // next document must still read as if alone.
  ASSERT_TRUE(LoadDocument(reader, R"({"playbook":"\udcff","total_hosts":"x"})"));
  EXPECT_FALSE(reader.ParseLoaded().has_value());
  ASSERT_TRUE(LoadDocument(reader, R"({"playbook":"small"})"));
  auto small = reader.ParseLoaded();
  ASSERT_TRUE(small.has_value()) << small.error().message;
  EXPECT_EQ(Dump(*small), "playbook=small start= end= total=0");
}

}  // namespace
}  // namespace quillmar::logs

namespace quillmar::logs {
namespace {

using test_support::LoadDocument;

// The listing reads only the figures it shows, by the same rules: it must agree with a full
// read on every document, repeated keys and failures included.
TEST(LogsReaderTest, FiguresAgreeWithTheFullRecord) {
  // The cases cover hosts repeated, nulled and overridden, statuses in other cases or empty, and
  // repaired names. Some documents fail only in fields the figures do not show, such as a message
  // list, a fractional counter or a numeric start_time, so the figures must check those fields
  // too.
  const std::string docs[] = {
      kPluginDocument,
      "null",
      "{}",
      R"({"Playbook":"p","TOTAL_HOSTS":4,"hosts":{"a":{"status":"success"},"b":null,
          "c":{"status":"Success"},"d":{"status":""},"e":{"status":"FAILED"}}})",
      R"({"hosts":{"b":{"status":"success"},"a":{"status":"failed"},"b":{"status":"failed"}}})",
      R"({"hosts":{"a":{"status":"failed"},"a":{"status":"success"},"a":null}})",
      R"({"hosts":{"a":{"status":"success","status":null}},"hosts":{"b":{"status":"success"},
          "a":{"status":"failed","status":"success"}}})",
      R"({"hosts":{"a":{"status":"success"}},"hosts":null,"hosts":{"z":{}}})",
      R"({"playbook":"\udcff","hosts":{"\udcff":{"status":"success"},"\ud800":{}}})",
      R"({"hosts":{"":{"status":"success"}}})",
      R"({"playbook":"p","hosts":{"a":{"error_output":{"msg":["list"]}}}})",
      R"({"playbook":"p","hosts":{"a":{"summary":{"ok":1.0}}}})",
      R"({"playbook":"p","start_time":5})",
      R"({"playbook":"p"} {})",
      "",
  };
  RunReader reader;
  for (const auto& doc : docs) {
    ASSERT_TRUE(LoadDocument(reader, doc)) << doc;
    // Both reads work on one load, figures first, so taking the figures must leave the loaded
    // document intact for the full read.
    const auto figures = reader.FiguresLoaded();
    const auto run = reader.ParseLoaded();
    ASSERT_EQ(figures.has_value(), run.has_value()) << doc;
    if (!run) continue;
    std::int64_t success = 0;
    // Only the exact word success counts. A null host, Success, an empty or an unknown status all
    // fall to Failed.
    for (const auto& [name, host] : run->Hosts) success += host.Status == "success";
    EXPECT_EQ(figures->Playbook, run->Playbook) << doc;
    EXPECT_EQ(figures->TotalHosts, run->TotalHosts) << doc;
    EXPECT_EQ(figures->Success, success) << doc;
    EXPECT_EQ(figures->Failed, static_cast<std::int64_t>(run->Hosts.size()) - success) << doc;
  }
}

}  // namespace
}  // namespace quillmar::logs

namespace quillmar::logs {
namespace {

using test_support::AddressSpace;
using test_support::HeapInUse;

// Under AddressSanitizer a failed allocation ends the process unless ASAN_OPTIONS sets
// allocator_may_return_null=1. Without the sanitizer, this returns false.
bool SanitizerAllocatorAborts() {
#if defined(__SANITIZE_ADDRESS__)
  const char* options = std::getenv("ASAN_OPTIONS");
  return options == nullptr ||
         std::string_view(options).find("allocator_may_return_null=1") == std::string_view::npos;
#else
  return false;
#endif
}

// A reader whose parser could not get the memory for a document reads the next one as a new
// reader would, whatever it read before. Each sequence runs in a child process whose address
// space is limited to what it holds plus a few times the large document: its bytes fit, the
// parser's index and tape for it (many times its size) do not.
TEST(LogsReaderTest, AfterMemoryRanOutTheNextDocumentIsReadAfresh) {
  if (SanitizerAllocatorAborts()) {
    GTEST_SKIP() << "the sanitizer ends the process on a failed allocation unless "
                    "ASAN_OPTIONS has allocator_may_return_null=1";
  }
  // 64 MiB, so four of these on top of the current use leave room for the bytes but not for the
  // parser's work on them.
  constexpr std::size_t kLarge = std::size_t{64} << 20;
  test_support::TempDir dir;
  const std::string large = dir / "large.json";
  {
    std::string doc = R"({"playbook":"large"})";
    // Trailing spaces keep the document valid JSON while making it exactly kLarge bytes.
    doc.resize(kLarge, ' ');
    test_support::WriteText(large, doc);
  }
  const std::string small = dir / "small.json";
  test_support::WriteText(small, R"({"playbook":"small","total_hosts":2,"hosts":{
      "a":{"status":"success"},"b":{"status":"failed","error_output":{"rc":3}}}})");
  const std::string want = "playbook=small start= end= total=2\n"
                           "[a] status=success ok=0 failures=0 unreachable=0 changed=0 skipped=0\n"
                           "[b] status=failed error={msg= stdout= stderr= rc=3 module=} ok=0 "
                           "failures=0 unreachable=0 changed=0 skipped=0";
  // The documents each child reads in turn, the large one under the limit.
  const std::vector<std::vector<std::string>> sequences = {
      {large, small},                // a fresh parser's first allocation fails
      {small, large, small},         // a parser that has read before
      {small, large, large, small},  // and fails twice in a row
  };
  // Each sequence runs in its own child, so the limit and whatever the failure leaves behind stay
  // out of the test process.
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.size());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports by exit code alone and leaves through _exit, so no gtest assertion, exit
    // handler or buffered output copied from the parent runs there.
    if (child == 0) {
      // Exit codes: 0 all read as wanted, 1 a document read wrongly, 2 the large document was
      // read after all (the limit did not bite), 3 the limit could not be set.
      int code = 0;
      try {
        // The reader is made before the limit is set, so only what it allocates for documents
        // meets the limit.
        RunReader reader;
        // The soft limit is the space already in use plus 4 × 64 MiB; the hard limit stays
        // unlimited.
        const struct rlimit limit = {AddressSpace() + 4 * kLarge, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
        for (const std::string& path : sequence) {
          // Loading must work even for the large file, whose bytes fit; the failure has to come
          // from reading them.
          if (!reader.Load(path)) ::_exit(1);
          if (path == large) {
            const auto figures = reader.FiguresLoaded();
            if (figures) ::_exit(2);
            // The figures for the large document must fail with ENOMEM, not with a parse error.
            if (figures.error().sys_errno != ENOMEM) ::_exit(1);
          } else {
            const auto run = reader.ParseLoaded();
            if (!run || Dump(*run) != want) code = 1;
            const auto figures = reader.FiguresLoaded();
            // Both the full read and the figures of the small document must be right after each
            // failure.
            if (!figures || figures->Success != 1 || figures->Failed != 1) code = 1;
          }
        }
      } catch (...) {
        // An exception becomes exit code 1 instead of escaping to terminate, which the parent
        // would see as a signal.
        code = 1;
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A signal means the reader ended the child instead of returning an error.
    ASSERT_TRUE(WIFEXITED(status)) << "the reader ended the process with signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // Codes 3 and 2 mean the limit did not set up the intended conditions, so they stop the case
    // before the reader is judged.
    ASSERT_NE(WEXITSTATUS(status), 3) << "no address-space limit could be set";
    ASSERT_NE(WEXITSTATUS(status), 2) << "the large document fitted under the limit";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a document after the failure was read wrongly";
  }
}

// A view's texts live in the parser: the document's bytes, and the copy repaired for a bad
// text, are given back before the view is built, so that a pushed run log is not held two or
// three times over meanwhile. The reader parses a document of the same length first, so that
// what its parser keeps for that length counts on both sides.
TEST(LogsReaderTest, AViewKeepsNeitherTheLoadedBytesNorTheirRepairedCopy) {
  // 1 MiB per document, so half of it leaves a clear margin over the view's own allocations.
  constexpr std::size_t kBytes = std::size_t{1} << 20;
  // Builds a document with the given playbook text, padded with spaces to exactly kBytes.
  const auto padded = [](std::string_view playbook) {
    std::string doc = R"({"playbook":")";
    doc.append(playbook).append("\"}");
    doc.resize(kBytes, ' ');
    return doc;
  };
  struct Case {
    const char* name;
    std::string_view playbook;  // as JSON text: the same length in both cases
    std::string_view want;
  } cases[] = {
      {"valid text", R"(\u00e9)", "\u00e9"},
      {"a lone surrogate, read from a repaired copy", R"(\udcff)", "\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunReader reader;
    // A first document of the same length lets the parser keep what it holds for that length, so
    // the two heap readings differ only by what ViewLoaded gives back.
    ASSERT_TRUE(LoadDocument(reader, padded(R"(\u00e9)")));
    ASSERT_TRUE(reader.ViewLoaded().has_value());
    ASSERT_TRUE(LoadDocument(reader, padded(c.playbook)));
    // Heap in use with the document loaded, then again once its view is built.
    const std::uint64_t loaded = HeapInUse();
    const auto view = reader.ViewLoaded();
    const std::uint64_t viewed = HeapInUse();
    ASSERT_TRUE(view.has_value()) << view.error().message;
    // The view holds the decoded text, U+FFFD for the lone surrogate.
    EXPECT_EQ(view->Playbook, c.want);
    // At least the document's bytes given back, beyond the view's own few.
    EXPECT_LE(viewed + kBytes / 2, loaded) << "held with the document loaded: " << loaded
                                           << ", with its view: " << viewed;
  }
}

}  // namespace
}  // namespace quillmar::logs
