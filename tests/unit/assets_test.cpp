#include "assets/assets.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace quillmar::assets {
namespace {

// The file is read from QUILLMAR_SOURCE_DIR when the test runs. On failure a non-fatal expectation
// fails and an empty string comes back, which the caller's ASSERT_FALSE(want.empty()) then stops
// on.
std::string PluginSource() {
  auto data = fs::ReadFile(std::string(QUILLMAR_SOURCE_DIR) + "/assets/quillmar_callback.py");
  EXPECT_TRUE(data.has_value()) << data.error().message;
  return data.value_or("");
}

TEST(AssetsTest, CallbackPluginIsTheSourceFileByteForByte) {
  const std::string want = PluginSource();
  ASSERT_FALSE(want.empty());
  const std::string_view got = CallbackPluginPy();
  // A size mismatch gives a short message. The full comparison uses EXPECT_TRUE on ==, so a
  // mismatch does not print the whole file twice.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST(AssetsTest, CallbackPluginEndsEveryLineWithCrLfAndIsUtf8) {
  const std::string_view src = CallbackPluginPy();
  ASSERT_GE(src.size(), 2u);
  EXPECT_EQ(src.substr(src.size() - 2), "\r\n") << "the last line needs its line end too";
  // Each LF must follow a CR and each CR must be followed by an LF. So "a\r\nb" passes, while
  // "a\nb" or "a\rb" fails at the offending byte.
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\n') {
      ASSERT_TRUE(i > 0 && src[i - 1] == '\r') << "bare line feed at byte " << i;
    } else if (src[i] == '\r') {
      ASSERT_TRUE(i + 1 < src.size() && src[i + 1] == '\n') << "bare carriage return at byte " << i;
    }
  }
  // DecodeRune reads one code point starting at byte i and reports its length, and the loop moves
  // on by that length, so an invalid sequence stops the test at the sequence's first byte.
  for (std::size_t i = 0; i < src.size();) {
    const text::Rune r = text::DecodeRune(src, i);
    ASSERT_TRUE(r.valid) << "invalid UTF-8 at byte " << i;
    i += r.len;
  }
}

// Same pattern as PluginSource, applied to the dashboard JSON.
std::string DashboardSource() {
  auto data = fs::ReadFile(std::string(QUILLMAR_SOURCE_DIR) + "/assets/loki/dashboard.json");
  EXPECT_TRUE(data.has_value()) << data.error().message;
  return data.value_or("");
}

TEST(AssetsTest, DashboardIsTheSourceFileByteForByte) {
  const std::string want = DashboardSource();
  ASSERT_FALSE(want.empty());
  const std::string_view got = DashboardJSON();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// The file form: 883 CRLF lines, 21,485 bytes, two blanks per level, ASCII only, and the
// only escapes of characters beyond ASCII are the four lower-case ones.
TEST(AssetsTest, DashboardFileForm) {
  const std::string_view doc = DashboardJSON();
  // Exact byte and line counts pin the file, so any edit to it must update these numbers as well.
  EXPECT_EQ(doc.size(), 21485u);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(doc[i]);
    ASSERT_LT(c, 0x80) << "non-ASCII byte at " << i;
    if (c == '\n') {
      ASSERT_TRUE(i > 0 && doc[i - 1] == '\r') << "bare line feed at byte " << i;
      ++lines;
    } else if (c == '\r') {
      ASSERT_TRUE(i + 1 < doc.size() && doc[i + 1] == '\n') << "bare carriage return at " << i;
    }
  }
  EXPECT_EQ(lines, 883u);
  EXPECT_EQ(doc.substr(doc.size() - 3), "}\r\n");

  // Indentation: each line's leading blanks are twice its nesting depth.
  int depth = 0;
  // Walks the text one CRLF-ended line at a time. A line that starts with a closer is indented one
  // level less than the current depth. A line whose last character, looking past a trailing comma,
  // is an opener raises the depth for the following lines. For example, "  \"a\": {" at depth 1
  // sets depth 2, so the next line must have 4 blanks.
  std::size_t start = 0;
  while (start < doc.size()) {
    // The text ends in CRLF, so find never returns npos for a line here, and start lands exactly
    // on doc.size() after the last line, which ends the loop.
    const std::size_t end = doc.find("\r\n", start);
    const std::string_view line = doc.substr(start, end - start);
    const std::size_t blanks = line.find_first_not_of(' ');
    ASSERT_NE(blanks, std::string_view::npos) << "blank line at byte " << start;
    const char first = line[blanks];
    const int want = (first == '}' || first == ']') ? depth - 1 : depth;
    ASSERT_EQ(blanks, static_cast<std::size_t>(2 * want)) << line;
    // With a trailing comma the character before it decides, so "}," ends in '}' and does not
    // raise the depth.
    const char last = line.back() == ',' ? line[line.size() - 2] : line.back();
    if (first == '}' || first == ']') --depth;
    if (last == '{' || last == '[') ++depth;
    start = end + 2;
  }
  // Depth zero at the end means every opener had its closer on a later line.
  EXPECT_EQ(depth, 0);

  std::map<std::string, int> escapes;
  // Each search resumes two bytes past the previous match. Each escape is keyed by its six
  // characters, backslash, u and four hex digits, and counted per occurrence.
  for (std::size_t i = doc.find("\\u"); i != std::string_view::npos; i = doc.find("\\u", i + 2)) {
    escapes[std::string(doc.substr(i, 6))]++;
  }
  const std::map<std::string, int> want_escapes = {
      {"\\u2014", 5}, {"\\u26a0", 1}, {"\\u2713", 1}, {"\\u2715", 1}};
  EXPECT_EQ(escapes, want_escapes);
}

// Member names come back in document order, which the top-level check compares against a fixed
// list.
std::vector<std::string> Keys(simdjson::dom::object obj) {
  std::vector<std::string> keys;
  for (auto field : obj) keys.emplace_back(field.key);
  return keys;
}

// Counts the datasource objects anywhere in the document whose uid is the placeholder.
int CountPlaceholderDatasources(simdjson::dom::element e) {
  int n = 0;
  if (e.is_object()) {
    for (auto field : simdjson::dom::object(e)) {
      // A member counts only when it is named datasource, its value is an object, and that
      // object's uid is the placeholder. The recursion below still descends into the member, so a
      // datasource nested inside another would be counted too.
      if (field.key == "datasource" && field.value.is_object()) {
        std::string_view uid;
        // get(uid) returns an error when uid is missing or is not a string, so such objects are
        // skipped without throwing.
        if (field.value["uid"].get(uid) == simdjson::SUCCESS && uid == "${DS_LOKI}") ++n;
      }
      n += CountPlaceholderDatasources(field.value);
    }
  } else if (e.is_array()) {
    for (auto item : simdjson::dom::array(e)) n += CountPlaceholderDatasources(item);
  }
  return n;
}

TEST(AssetsTest, DashboardMembersAndDatasourceReferences) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // padded_string copies the built-in text into a buffer that carries the padding simdjson needs
  // past the end of the input.
  ASSERT_EQ(parser.parse(simdjson::padded_string(DashboardJSON())).get(doc), simdjson::SUCCESS);

  const std::vector<std::string> top = {"title",         "description", "tags",     "timezone",
                                        "schemaVersion", "version",     "refresh",  "time",
                                        "templating",    "panels",      "__inputs", "__requires"};
  EXPECT_EQ(Keys(doc), top) << "no top-level id or uid, members in their order";

  // Three variables and ten panels refer to the placeholder; nothing else names a datasource.
  EXPECT_EQ(CountPlaceholderDatasources(doc), 13);
  // The single input declares the bare name that appears inside the ${...} placeholder used by
  // every datasource uid.
  simdjson::dom::array inputs = doc["__inputs"];
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(std::string_view(inputs.at(0)["name"]), "DS_LOKI");
  EXPECT_EQ(std::string_view(inputs.at(0)["pluginId"]), "loki");
  EXPECT_EQ(simdjson::dom::array(doc["__requires"]).size(), 5u);

  // Every panel has one target without a datasource of its own; every stream selector of a
  // target or a variable names the job "quillmar".
  std::vector<std::string_view> queries;
  int id = 0;
  for (simdjson::dom::object panel : simdjson::dom::array(doc["panels"])) {
    // Panel ids must run 1, 2, 3 and so on in array order, so after the loop id equals the panel
    // count.
    EXPECT_EQ(int64_t(panel["id"]), ++id);
    simdjson::dom::array targets = panel["targets"];
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets.at(0)["datasource"].error(), simdjson::NO_SUCH_FIELD);
    queries.push_back(std::string_view(targets.at(0)["expr"]));
  }
  EXPECT_EQ(id, 10);
  simdjson::dom::array variables = doc["templating"]["list"];
  ASSERT_EQ(variables.size(), 3u);
  for (simdjson::dom::object variable : variables) {
    queries.push_back(std::string_view(variable["query"]));
  }
  for (std::string_view q : queries) {
    // Every '{' in a query must open the same selector, so a query with two selectors is checked
    // twice, and one naming another job fails. The 15 characters cover {job="quillmar" exactly.
    for (std::size_t i = q.find('{'); i != std::string_view::npos; i = q.find('{', i + 1)) {
      EXPECT_EQ(q.substr(i, 15), "{job=\"quillmar\"") << q;
    }
  }

  // "All" hosts sends ".*" for $host.
  simdjson::dom::object host = variables.at(2);
  // The host variable is found by its position, so moving it within the list fails here.
  EXPECT_EQ(std::string_view(host["name"]), "host");
  EXPECT_TRUE(bool(host["includeAll"]));
  EXPECT_EQ(std::string_view(host["allValue"]), ".*");
}

TEST(AssetsTest, CleanupUnitsAreTheSourceFilesWithTheirLines) {
  struct Case {
    const char* file;
    std::string_view (*accessor)();
    std::vector<std::string> lines;
  } cases[] = {
      {"quillmar-cleanup.service",
       SystemdService,
       {"[Unit]", "Description=Quillmar — Delete playbook logs older than retention period",
        "Documentation=https://git.quillmar.dev/quillmar/quillmar", "", "[Service]", "Type=oneshot",
        "ExecStart=/usr/bin/quillmar clean", "StandardOutput=journal", "StandardError=journal"}},
      {"quillmar-cleanup.timer",
       SystemdTimer,
       {"[Unit]", "Description=Quillmar — Log cleanup every 12 hours",
        "Documentation=https://git.quillmar.dev/quillmar/quillmar",
        "Requires=quillmar-cleanup.service", "", "[Timer]", "OnBootSec=10min",
        "OnUnitActiveSec=12h", "Persistent=true", "", "[Install]", "WantedBy=timers.target"}},
  };
  // Each unit must equal its source file and also the listed lines, each ending in CRLF, the last
  // one included. Empty strings in the list stand for blank lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto source = fs::ReadFile(std::string(QUILLMAR_SOURCE_DIR) + "/assets/systemd/" + c.file);
    ASSERT_TRUE(source.has_value()) << source.error().message;
    // Comparing with the file catches drift between the built-in copy and the source, while the
    // line list below pins the content itself.
    EXPECT_EQ(c.accessor(), *source);
    std::string want;
    for (const auto& line : c.lines) want += line + "\r\n";
    EXPECT_EQ(c.accessor(), want);
  }
}

}  // namespace
}  // namespace quillmar::assets
