// Reading one run-log document into its records. The document must be one JSON value; each
// member that the records know is type-checked exactly, unknown members are skipped, and
// members are applied in document order so that a repeated key acts like a second write.
#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>

#include "base/fs.h"
#include "base/text.h"
#include "logs/internal.h"

namespace quillmar::logs {

namespace {

namespace dom = simdjson::dom;
using dom::element_type;

// ASCII case-insensitive key match (the field's name is lower case); a plain loop, as keys
// are short and nearly always spelt exactly.
inline bool KeyIs(std::string_view key, std::string_view field) {
  if (key.size() != field.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == field[i]) continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != field[i]) return false;
  }
  return true;
}

std::string_view Describe(dom::element v) {
  switch (v.type()) {
    case element_type::ARRAY:
      return "an array";
    case element_type::OBJECT:
      return "an object";
    case element_type::INT64:
      return "an integer";
    case element_type::UINT64:
      return "an integer beyond the signed 64-bit range";
    case element_type::DOUBLE:
      return "a number with a fraction or an exponent";
    case element_type::STRING:
      return "a string";
    case element_type::BOOL:
      return "a boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "an unknown value";
}

Error TypeError(std::string_view want, dom::element v) {
  std::string message = "want ";
  message.append(want).append(", got ").append(Describe(v));
  return MakeError(std::move(message));
}

// Context for an error found under a member, the key as the document spells it.
Error Under(std::string_view key, const Error& inner) { return Wrap(key, inner); }

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  out.append(s).append("\"");
  return out;
}

// The walk below fills either the records of logs.h or views of the same shape whose texts
// point into the parsed document (for the listing, which needs only a few figures); both
// follow exactly the same rules.
struct ErrorView {
  std::string_view Msg, Stdout, Stderr;
  std::int64_t RC = 0;
  std::string_view Module;
};
struct HostView {
  std::string_view Status;
  std::optional<ErrorView> ErrorOutput;
  HostSummary Summary;
};
using HostStatuses = std::vector<std::pair<std::string_view, std::string_view>>;
struct RunView {
  std::string_view Playbook, StartTime, EndTime;
  std::int64_t TotalHosts = 0;
  HostStatuses Hosts;  // name and status in document order, repeated names included
};

template <class Text>
Status ReadText(dom::element v, Text& out) {
  std::string_view s;
  if (v.get(s) == simdjson::SUCCESS) {
    out = s;
    return {};
  }
  if (v.is_null()) return {};
  return Fail(TypeError("a string", v));
}

Status ReadInt(dom::element v, std::int64_t& out) {
  if (v.type() == element_type::INT64 && v.get(out) == simdjson::SUCCESS) return {};
  if (v.is_null()) return {};
  return Fail(TypeError("an integer without fraction or exponent", v));
}

#define QM_TRY_FIELD(call, key)                                              \
  do {                                                                       \
    if (auto done_ = (call); !done_) return Fail(Under(key, done_.error())); \
  } while (0)

Status ReadSummary(dom::element v, HostSummary& s) {
  if (v.is_null()) return {};
  dom::object obj;
  if (v.get(obj) != simdjson::SUCCESS) return Fail(TypeError("an object", v));
  for (const dom::key_value_pair field : obj) {
    const std::string_view k = field.key;
    if (KeyIs(k, "ok")) {
      QM_TRY_FIELD(ReadInt(field.value, s.OK), k);
    } else if (KeyIs(k, "failures")) {
      QM_TRY_FIELD(ReadInt(field.value, s.Failures), k);
    } else if (KeyIs(k, "unreachable")) {
      QM_TRY_FIELD(ReadInt(field.value, s.Unreachable), k);
    } else if (KeyIs(k, "changed")) {
      QM_TRY_FIELD(ReadInt(field.value, s.Changed), k);
    } else if (KeyIs(k, "skipped")) {
      QM_TRY_FIELD(ReadInt(field.value, s.Skipped), k);
    }
  }
  return {};
}

// null drops an earlier error output; an object fills the one there is, or a new one.
template <class Detail>
Status ReadErrorDetail(dom::element v, std::optional<Detail>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  dom::object obj;
  if (v.get(obj) != simdjson::SUCCESS) return Fail(TypeError("an object", v));
  if (!out) out.emplace();
  Detail& e = *out;
  for (const dom::key_value_pair field : obj) {
    const std::string_view k = field.key;
    if (KeyIs(k, "msg")) {
      QM_TRY_FIELD(ReadText(field.value, e.Msg), k);
    } else if (KeyIs(k, "stdout")) {
      QM_TRY_FIELD(ReadText(field.value, e.Stdout), k);
    } else if (KeyIs(k, "stderr")) {
      QM_TRY_FIELD(ReadText(field.value, e.Stderr), k);
    } else if (KeyIs(k, "rc")) {
      QM_TRY_FIELD(ReadInt(field.value, e.RC), k);
    } else if (KeyIs(k, "module")) {
      QM_TRY_FIELD(ReadText(field.value, e.Module), k);
    }
  }
  return {};
}

template <class Host>
Status ReadHost(dom::element v, Host& h) {
  if (v.is_null()) return {};
  dom::object obj;
  if (v.get(obj) != simdjson::SUCCESS) return Fail(TypeError("an object", v));
  for (const dom::key_value_pair field : obj) {
    const std::string_view k = field.key;
    if (KeyIs(k, "status")) {
      QM_TRY_FIELD(ReadText(field.value, h.Status), k);
    } else if (KeyIs(k, "error_output")) {
      QM_TRY_FIELD(ReadErrorDetail(field.value, h.ErrorOutput), k);
    } else if (KeyIs(k, "summary")) {
      QM_TRY_FIELD(ReadSummary(field.value, h.Summary), k);
    }
  }
  return {};
}

void PutHost(std::map<std::string, HostResult>& hosts, std::string_view name, HostResult&& h) {
  hosts.insert_or_assign(std::string(name), std::move(h));
}
void PutHost(HostStatuses& hosts, std::string_view name, HostView&& h) {
  hosts.emplace_back(name, h.Status);
}

// null empties the hosts; an object adds its hosts to them, each host read afresh.
template <class Hosts>
Status ReadHosts(dom::element v, Hosts& hosts) {
  using Host = std::conditional_t<std::is_same_v<Hosts, HostStatuses>, HostView, HostResult>;
  if (v.is_null()) {
    hosts.clear();
    return {};
  }
  dom::object obj;
  if (v.get(obj) != simdjson::SUCCESS) return Fail(TypeError("an object", v));
  for (const dom::key_value_pair field : obj) {
    Host host;
    QM_TRY_FIELD(ReadHost(field.value, host), Quoted(field.key));
    PutHost(hosts, field.key, std::move(host));
  }
  return {};
}

template <class Run>
Status ReadRun(dom::element v, Run& run) {
  if (v.is_null()) return {};
  dom::object obj;
  if (v.get(obj) != simdjson::SUCCESS) return Fail(Under("top level", TypeError("an object", v)));
  for (const dom::key_value_pair field : obj) {
    const std::string_view k = field.key;
    if (KeyIs(k, "playbook")) {
      QM_TRY_FIELD(ReadText(field.value, run.Playbook), k);
    } else if (KeyIs(k, "start_time")) {
      QM_TRY_FIELD(ReadText(field.value, run.StartTime), k);
    } else if (KeyIs(k, "end_time")) {
      QM_TRY_FIELD(ReadText(field.value, run.EndTime), k);
    } else if (KeyIs(k, "total_hosts")) {
      QM_TRY_FIELD(ReadInt(field.value, run.TotalHosts), k);
    } else if (KeyIs(k, "hosts")) {
      QM_TRY_FIELD(ReadHosts(field.value, run.Hosts), k);
    }
  }
  return {};
}

// The figures of a run read into views: a repeated host name counts once, with the status
// of its last occurrence.
RunFigures Count(RunView& run) {
  RunFigures f;
  f.Playbook = run.Playbook;
  f.TotalHosts = run.TotalHosts;
  HostStatuses& hosts = run.Hosts;
  // The plugin writes hosts in name order, so repeated names are rare: sort only then.
  bool ascending = true;
  for (std::size_t i = 1; i < hosts.size() && ascending; ++i) {
    ascending = hosts[i - 1].first < hosts[i].first;
  }
  if (!ascending) {
    std::stable_sort(hosts.begin(), hosts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i + 1 < hosts.size() && hosts[i + 1].first == hosts[i].first) continue;
    if (hosts[i].second == "success") {
      ++f.Success;
    } else {
      ++f.Failed;
    }
  }
  return f;
}

#undef QM_TRY_FIELD

// A byte buffer that keeps the parser's padding behind its content and is reused from one
// document to the next; it grows to the largest document and is never filled needlessly.
struct PaddedBuffer {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;  // usable bytes, not counting the padding

  // Room for `cap` bytes, keeping the first `keep` bytes.
  void Grow(std::size_t cap, std::size_t keep) {
    if (cap <= capacity) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(cap + simdjson::SIMDJSON_PADDING);
    if (keep > 0) std::memcpy(bigger.get(), data.get(), keep);
    data = std::move(bigger);
    capacity = cap;
  }
  void Assign(std::string_view s) {
    size = 0;
    Grow(s.size(), 0);
    if (!s.empty()) std::memcpy(data.get(), s.data(), s.size());
    size = s.size();
  }
  std::string_view View() const { return {data.get(), size}; }
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape starting at `pos`, or -1 when there is none.
long EscapedUnit(std::string_view s, std::size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    if (!IsHex(s[i])) return -1;
    const char c = s[i];
    unit = unit * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return unit;
}

}  // namespace

std::string repairText(std::string_view s) {
  static constexpr std::string_view kReplacementEscape = "\\ufffd";
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const text::Rune r = text::DecodeRune(s, i);
      if (r.valid) {
        out.append(s.substr(i, r.len));
      } else {
        out.append(kReplacement);
      }
      i += r.len;
      continue;
    }
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back('"');
      ++i;
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const long unit = EscapedUnit(s, i);
    if (unit < 0) {  // another escape (or a broken one): keep its two characters
      out.append(s.substr(i, std::min<std::size_t>(2, s.size() - i)));
      i += 2;
      continue;
    }
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const long low = EscapedUnit(s, i + 6);
      if (low >= 0xdc00 && low <= 0xdfff) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
      out.append(kReplacementEscape);
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      out.append(kReplacementEscape);
    } else {
      out.append(s.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

struct RunReader::State {
  dom::parser parser;
  PaddedBuffer buf;     // the document
  PaddedBuffer repair;  // its repaired copy, when the strict parse failed on text
};

RunReader::RunReader() : state_(std::make_unique<State>()) {}
RunReader::~RunReader() = default;

Status RunReader::Load(const std::string& path) {
  PaddedBuffer& buf = state_->buf;
  buf.size = 0;
  // Non-blocking, so that a FIFO someone left in the world-writable log directory reads as
  // empty instead of hanging the command; regular files are not affected.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(fs::SysError("open", path, errno));
  struct stat st {};
  std::size_t expect = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expect = static_cast<std::size_t>(st.st_size);
  }
  // Read until end of file whatever size the status gave: the file may change meanwhile.
  buf.Grow(expect > 0 ? expect + 1 : 65536, 0);
  std::size_t len = 0;
  for (;;) {
    if (len == buf.capacity) buf.Grow(buf.capacity * 2, len);
    const ssize_t n = ::read(fd, buf.data.get() + len, buf.capacity - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(fs::SysError("read", path, err));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf.size = len;
  return {};
}

namespace {

// Parses the loaded document, retrying once with lone surrogates and invalid UTF-8 repaired.
Result<dom::element> ParseDocument(dom::parser& parser, PaddedBuffer& buf, PaddedBuffer& repair) {
  auto doc = parser.parse(buf.data.get(), buf.size, false);
  if (doc.error() == simdjson::STRING_ERROR || doc.error() == simdjson::UTF8_ERROR) {
    // Python's writer turns undecodable bytes of Ansible's output into lone surrogate
    // escapes, and hand-made files may hold raw invalid UTF-8: read those characters as
    // U+FFFD rather than lose the whole run.
    repair.Assign(repairText(buf.View()));
    doc = parser.parse(repair.data.get(), repair.size, false);
  }
  if (doc.error()) {
    return Fail(std::string("invalid JSON: ") + simdjson::error_message(doc.error()));
  }
  return doc.value_unsafe();
}

}  // namespace

Result<PlaybookRun> RunReader::ParseLoaded() {
  auto doc = ParseDocument(state_->parser, state_->buf, state_->repair);
  if (!doc) return Fail(doc.error());
  PlaybookRun run;
  if (auto read = ReadRun(*doc, run); !read) return Fail(read.error());
  return run;
}

Result<RunFigures> RunReader::FiguresLoaded() {
  auto doc = ParseDocument(state_->parser, state_->buf, state_->repair);
  if (!doc) return Fail(doc.error());
  RunView run;
  if (auto read = ReadRun(*doc, run); !read) return Fail(read.error());
  return Count(run);
}

Result<PlaybookRun> RunReader::Parse(std::string_view json) {
  state_->buf.Assign(json);
  return ParseLoaded();
}

Result<PlaybookRun> ParseRun(std::string_view json) {
  // One reader per thread for the process's life: its memory follows the largest document.
  thread_local RunReader reader;
  return reader.Parse(json);
}

}  // namespace quillmar::logs
