// Reading one run-log document into its records. The document must be one JSON value; each
// member that the records know is type-checked exactly, unknown members are skipped, and
// members are applied in document order so that a repeated key acts like a second write.
#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "base/fs.h"
#include "base/json_read.h"
#include "base/text.h"
#include "logs/internal.h"

namespace quillmar::logs {

namespace {

namespace dom = simdjson::dom;

using json::KeyIs;
using json::ReadInt;
using json::ReadText;
using json::TypeError;

// Context for an error found under a member, the key as the document spells it.
Error Under(std::string_view key, const Error& inner) { return Wrap(key, inner); }

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  out.append(s).append("\"");
  return out;
}

// The walk below fills the records of logs.h, their views (texts pointing into the parsed
// document), or views of only what the listing needs; all follow exactly the same rules.
using ErrorView = ErrorDetailView;
using HostView = HostResultView;
using HostStatuses = std::vector<std::pair<std::string_view, std::string_view>>;
using HostViews = std::vector<std::pair<std::string_view, HostView>>;
struct RunView {
  std::string_view Playbook, StartTime, EndTime;
  std::int64_t TotalHosts = 0;
  HostStatuses Hosts;  // name and status in document order, repeated names included
};

// The host record each kind of host collection holds.
template <class Hosts>
struct HostOf {
  using type = HostView;
};
template <>
struct HostOf<std::map<std::string, HostResult>> {
  using type = HostResult;
};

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
void PutHost(HostViews& hosts, std::string_view name, HostView&& h) {
  hosts.emplace_back(name, std::move(h));
}

// null empties the hosts; an object adds its hosts to them, each host read afresh.
template <class Hosts>
Status ReadHosts(dom::element v, Hosts& hosts) {
  using Host = typename HostOf<Hosts>::type;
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

// Hosts in name order, each name once with its last value, as a map would hold them.
template <class Hosts>
void KeepLastByName(Hosts& hosts) {
  // The plugin writes hosts in name order, so repeated names are rare: sort only then.
  bool ascending = true;
  for (std::size_t i = 1; i < hosts.size() && ascending; ++i) {
    ascending = hosts[i - 1].first < hosts[i].first;
  }
  if (ascending) return;
  std::stable_sort(hosts.begin(), hosts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i + 1 < hosts.size() && hosts[i + 1].first == hosts[i].first) continue;
    if (kept != i) hosts[kept] = std::move(hosts[i]);
    ++kept;
  }
  hosts.resize(kept);
}

// The figures of a run read into views: a repeated host name counts once, with the status
// of its last occurrence.
RunFigures Count(RunView& run) {
  RunFigures f;
  f.Playbook = run.Playbook;
  f.TotalHosts = run.TotalHosts;
  KeepLastByName(run.Hosts);
  for (const auto& [name, status] : run.Hosts) {
    if (status == "success") {
      ++f.Success;
    } else {
      ++f.Failed;
    }
  }
  return f;
}

#undef QM_TRY_FIELD

// Makes room for the parser's padding behind a buffer's content.
void Pad(std::string& buf) { buf.reserve(buf.size() + simdjson::SIMDJSON_PADDING); }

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

// A copy of the document in which every string's lone UTF-16 surrogate escape reads
// "\ufffd" and every byte that is not valid UTF-8 is replaced by U+FFFD.
std::string RepairText(std::string_view s) {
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

}  // namespace

struct RunReader::State {
  dom::parser parser;
  std::string buf;     // the document, with room for the parser's padding behind it
  std::string repair;  // its repaired copy, when the strict parse failed on text

  // Gives back the memory of the document's bytes, keeping the parser's.
  void DropDocument() {
    std::string().swap(buf);  // (assigning an empty string would keep the memory)
    std::string().swap(repair);
  }
};

RunReader::RunReader() : state_(std::make_unique<State>()) {}
RunReader::~RunReader() = default;

Status RunReader::Load(const std::string& path, std::optional<uid_t> owner) {
  // Any user can put an entry into the log directory: a link there could point at a file
  // that only the reading user may read, whose content would then be shown or sent on.
  return fs::ReadRegularFileInto(path, kMaxRunLogBytes, state_->buf, simdjson::SIMDJSON_PADDING,
                                 fs::Links::kRefuse, owner);
}

void RunReader::Release() {
  // A parser that never parsed holds nothing: its memory is taken at its first parse.
  state_->parser = dom::parser();
  state_->DropDocument();
}

namespace {

Error OutOfMemory() { return Error{"not enough memory to hold the run log", ENOMEM}; }

// Parses the loaded document, retrying once with lone surrogates and invalid UTF-8 repaired.
Result<dom::element> ParseDocument(dom::parser& parser, const std::string& buf,
                                   std::string& repair) {
  auto doc = json::ParseDomInPlace(parser, buf);
  if (!doc && doc.error().kind == json::kBadText) {
    // Python's writer turns undecodable bytes of Ansible's output into lone surrogate
    // escapes, and hand-made files may hold raw invalid UTF-8: read those characters as
    // U+FFFD rather than lose the whole run.
    repair = RepairText(buf);
    Pad(repair);
    doc = json::ParseDomInPlace(parser, repair);
  }
  if (!doc && doc.error().kind == json::kNoMemory) return Fail(OutOfMemory());
  return doc;
}

}  // namespace

// Runs one reading step; an allocation that fails makes the run log unreadable instead of
// ending the process. After it the parser is never used again: simdjson can leave a parser
// whose allocation failed claiming capacity without the buffers behind it (a stack of depth
// 0 that the next document is written through), so the next run log gets a fresh one.
template <class Fn>
auto RunReader::Guarded(Fn&& fn) -> decltype(fn()) {
  try {
    auto result = fn();
    if (!result && result.error().sys_errno == ENOMEM) Release();
    return result;
  } catch (const std::bad_alloc&) {
  }
  Release();  // the memory given back first, for the error's own
  return Fail(OutOfMemory());
}

Result<PlaybookRun> RunReader::ParseLoaded() {
  return Guarded([&]() -> Result<PlaybookRun> {
    auto doc = ParseDocument(state_->parser, state_->buf, state_->repair);
    if (!doc) return Fail(doc.error());
    PlaybookRun run;
    if (auto read = ReadRun(*doc, run); !read) return Fail(read.error());
    return run;
  });
}

Result<RunFigures> RunReader::FiguresLoaded() {
  return Guarded([&]() -> Result<RunFigures> {
    auto doc = ParseDocument(state_->parser, state_->buf, state_->repair);
    if (!doc) return Fail(doc.error());
    RunView run;
    if (auto read = ReadRun(*doc, run); !read) return Fail(read.error());
    return Count(run);
  });
}

Result<PlaybookRunView> RunReader::ViewLoaded() {
  return Guarded([&]() -> Result<PlaybookRunView> {
    auto doc = ParseDocument(state_->parser, state_->buf, state_->repair);
    // The parser holds its own copy of every text: the document's bytes are no longer needed.
    state_->DropDocument();
    if (!doc) return Fail(doc.error());
    PlaybookRunView run;
    if (auto read = ReadRun(*doc, run); !read) return Fail(read.error());
    KeepLastByName(run.Hosts);
    return run;
  });
}

}  // namespace quillmar::logs
