// Runs to Loki streams: the log line of each host, the push of one run log, of the newest
// and of all run logs.
#include <unistd.h>

#include <new>

#include "base/fs.h"
#include "base/json_write.h"
#include "base/term.h"
#include "base/text.h"
#include "loki/internal.h"
#include "loki/loki.h"

namespace quillmar::loki {

std::string runID(std::string_view path) {
  std::string_view name = fs::LastElement(path);
  name.remove_suffix(fs::Extension(name).size());
  return std::string(name);
}

namespace {

// One host's log line, keys in ascending byte order as a generic object is written.
void WriteLogLine(json::Writer& w, const logs::PlaybookRunView& run, std::string_view host,
                  const logs::HostResultView& result, std::string_view id) {
  const logs::HostSummary& sum = result.Summary;
  w.BeginObject();
  w.Key("changed").Int(sum.Changed);
  w.Key("end_time").String(run.EndTime);
  if (const auto& err = result.ErrorOutput) {
    w.Key("error_module").String(err->Module);
    w.Key("error_msg").String(err->Msg);
    w.Key("error_rc").Int(err->RC);
    w.Key("error_stderr").String(err->Stderr);
    w.Key("error_stdout").String(err->Stdout);
  }
  w.Key("failed").Int(sum.Failures);
  w.Key("host").String(host);
  w.Key("ok").Int(sum.OK);
  w.Key("playbook").String(run.Playbook);
  w.Key("run_id").String(id);
  w.Key("skipped").Int(sum.Skipped);
  w.Key("start_time").String(run.StartTime);
  w.Key("status").String(result.Status);
  w.Key("unreachable").Int(sum.Unreachable);
  w.EndObject();
}

}  // namespace

std::string buildLogLine(const logs::PlaybookRun& run, const std::string& host,
                         const logs::HostResult& result, const std::string& path) {
  logs::PlaybookRunView view;
  view.Playbook = run.Playbook;
  view.StartTime = run.StartTime;
  view.EndTime = run.EndTime;
  logs::HostResultView host_view{result.Status, std::nullopt, result.Summary};
  if (const auto& e = result.ErrorOutput) {
    host_view.ErrorOutput = logs::ErrorDetailView{e->Msg, e->Stdout, e->Stderr, e->RC, e->Module};
  }
  // Writing texts and integers cannot fail, so the line is always the whole object.
  json::Writer w;
  WriteLogLine(w, view, host, host_view, runID(path));
  return w.Take();
}

void WritePushBody(json::Writer& w, const logs::PlaybookRunView& run, std::string_view id,
                   std::string_view when) {
  w.BeginObject().Key("streams").BeginArray();
  for (const auto& [host, result] : run.Hosts) {
    w.BeginObject().Key("stream").BeginObject();
    w.Key("host").String(host);
    w.Key("job").String("quillmar");
    w.Key("playbook").String(run.Playbook);
    w.Key("run_id").String(id);
    w.Key("status").String(result.Status);
    w.EndObject().Key("values").BeginArray().BeginArray().String(when).BeginText();
    json::Writer line = w.InText();
    WriteLogLine(line, run, host, result, id);
    w.EndText().EndArray().EndArray().EndObject();
  }
  w.EndArray().EndObject();
}

Status pushFile(const config::Config& cfg, const std::string& path, std::chrono::milliseconds limit,
                std::size_t max_body, std::optional<uid_t> owner) {
  logs::RunReader reader;
  if (auto read = reader.Load(path, owner); !read) {
    return Fail(Wrap("reading " + path, read.error()));
  }
  // The run's texts stay in the parser alone, and each host's stream, log line included, is
  // written straight into one body of exactly its size: the memory of a push is the run
  // log's texts and the body, not several copies of either.
  auto run = reader.ViewLoaded();
  if (!run) return Fail(Wrap("parsing " + path, run.error()));
  const std::string when = std::to_string(parseTimeNS(run->StartTime));
  const client c = newClient(cfg, limit);
  if (run->Hosts.empty()) return {};
  const std::string id = runID(path);
  std::size_t size = 0;
  std::string body;
  try {
    json::Writer counter(size);
    WritePushBody(counter, *run, id, when);
    if (size > max_body) {
      return Fail("pushing " + path + ": the push body would be " + std::to_string(size) +
                  " bytes, larger than " + fs::ByteCount(max_body));
    }
    body.reserve(size);
    json::Writer w(body);
    WritePushBody(w, *run, id, when);
  } catch (const std::bad_alloc&) {
    return Fail(Wrap("marshalling loki payload",
                     MakeError("not enough memory for a body of " + fs::ByteCount(size))));
  }
  return c.PushBody(std::move(body));
}

Status PushLatest(config::Config cfg) {
  // The run that started this post-run wrote its run log as this same user. The listing
  // chose by the entry's owner, but any user may rename a file of theirs over that entry
  // before it is opened: what is pushed is checked again as opened.
  const uid_t self = ::geteuid();
  auto path = logs::LatestPath(cfg.LogDir, self);
  if (!path) return Fail(path.error());
  if (path->empty()) return {};
  return pushFile(cfg, *path, kPushLimit, kMaxPushBodyBytes, self);
}

Status PushAll(config::Config cfg) {
  auto paths = logs::AllPaths(cfg.LogDir);
  if (!paths) return Fail(paths.error());
  if (paths->empty()) {
    term::Out("  No log files found.\n");
    return {};
  }
  for (const std::string& path : *paths) {
    // The path holds a name any user of the log directory chose, the error Loki's reply.
    const std::string shown = term::ForStdout(path, term::kOneLine);
    if (auto pushed = pushFile(cfg, path); !pushed) {
      term::Out("  ⚠ " + shown + ": " + term::ForStdout(pushed.error().message) + "\n");
    } else {
      term::Out("  ✓ pushed " + shown + "\n");
    }
  }
  return {};
}

}  // namespace quillmar::loki
