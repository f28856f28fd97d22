// Printing run logs for a person at a terminal: the table of all runs and one run host by host.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "base/fs.h"
#include "base/term.h"
#include "base/text.h"
#include "logs/internal.h"

namespace quillmar::logs {

namespace {

// Whole texts coloured as finished strings (the listing).
std::string Paint(std::string_view text, std::string_view codes, bool color) {
  // Colours the finished text as one piece; with color false the text is expected back unstyled.
  return term::Colorize(text, codes, color);
}

// Whole formatted prints, line end included (the run display).
std::string Style(std::string_view text, std::string_view codes, bool color) {
  return term::Styled(text, codes, color);
}

std::string Pad(std::string_view s, std::size_t width) { return text::PadRight(s, width); }
// Numbers are written in decimal before padding, so 12 in a width of 5 becomes "12" and three
// spaces.
std::string Pad(std::int64_t n, std::size_t width) {
  return text::PadRight(std::to_string(n), width);
}

// "  %-19s  %-20s  %-5s  %-7s  %-6s  %s"
std::string TableLine(std::string_view a, std::string_view b, std::string_view c,
                      std::string_view d, std::string_view e, std::string_view f) {
  // Column widths 19, 20, 5, 7 and 6 with two spaces between them are shared by the header, the
  // rule row and every data row; the last column is not padded.
  std::string line = "  ";
  line.append(Pad(a, 19)).append("  ").append(Pad(b, 20)).append("  ").append(Pad(c, 5));
  line.append("  ").append(Pad(d, 7)).append("  ").append(Pad(e, 6)).append("  ").append(f);
  return line;
}

std::string LocalTime(const struct timespec& t) {
  struct tm local {};
  // The buffer starts empty, so a time localtime_r cannot convert yields an empty field; the
  // format gives 19 characters, matching the first column.
  char buf[64] = "";
  if (::localtime_r(&t.tv_sec, &local) != nullptr) {
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  }
  return buf;
}

}  // namespace

std::string truncate(std::string_view text) {
  // Counts bytes: text of up to 20 bytes is kept whole, longer text is cut to its first 19 bytes
  // and "…" appended, so a 25-byte playbook name becomes 19 bytes plus the ellipsis.
  if (text.size() <= 20) return std::string(text);
  std::string out(text.substr(0, 19));
  out += "\u2026";
  return out;
}

int statusRank(std::string_view status) {
  // Rank 0 for failed and unreachable, 1 for everything else; the sort in RenderRun uses it to put
  // problem hosts first.
  return status == "failed" || status == "unreachable" ? 0 : 1;
}

std::string indentLines(std::string_view text, std::string_view indent) {
  // Only the whole text is trimmed, not each line. Example: "  a\n b\n" trims to "a\n b" and
  // becomes "a", a line feed, the indent and " b".
  const std::string_view trimmed = text::TrimSpace(text);
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = trimmed.find('\n', pos);
    if (pos > 0) out.append("\n").append(indent);
    // When no line feed is left, substr with npos takes the rest of the text; an empty text yields
    // an empty result.
    out.append(trimmed.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string RenderList(const std::vector<LogMeta>& metas, bool color, bool terminal) {
  // File names and playbooks are one-line fields: a line feed in them cannot add a row.
  const auto outside = [terminal](std::string_view text) {
    return term::Defuse(text, terminal, term::kOneLine);
  };
  // With no runs a short notice replaces the table, header included.
  if (metas.empty()) {
    return "\n  No playbook runs recorded yet.\n"
           "  Run an ansible-playbook command and logs will appear here.\n\n";
  }
  std::string out = "\n";
  out += Paint(TableLine("TIMESTAMP", "PLAYBOOK", "HOSTS", "SUCCESS", "FAILED", "FILE"),
               term::kBold, color);
  out += "\n";
  // The rule under FILE is 38 wide, though that column itself is never padded.
  out += TableLine(text::Rule(19), text::Rule(20), text::Rule(5), text::Rule(7), text::Rule(6),
                   text::Rule(38));
  out += "\n";
  for (const LogMeta& m : metas) {
    out.append("  ").append(Pad(LocalTime(m.Timestamp), 19));
    out.append("  ").append(Pad(outside(truncate(m.Playbook)), 20));
    out.append("  ").append(Pad(m.Total, 5));
    out.append("  ").append(Paint(Pad(m.Success, 7), term::kGreen, color));
    const std::string failed = Pad(m.Failed, 6);
    // The failure count turns red only when above zero; the success count is always green when
    // colour is on.
    out.append("  ").append(m.Failed > 0 ? Paint(failed, term::kRed, color) : failed);
    out.append("  ").append(outside(m.Filename)).append("\n");
  }
  out += "\n";
  return out;
}

std::string RenderRun(const PlaybookRun& run, bool color, bool terminal) {
  // Names, times and the module are one-line fields; the message and task output keep
  // their lines.
  const auto field = [terminal](std::string_view text) {
    return term::Defuse(text, terminal, term::kOneLine);
  };
  const auto outside = [terminal](std::string_view text) { return term::Defuse(text, terminal); };
  std::string out = "\n";
  out += Style("  Playbook : " + field(run.Playbook) + "\n", term::kBold, color);
  out += "  Started  : " + field(run.StartTime) + "\n";
  out += "  Ended    : " + field(run.EndTime) + "\n";
  out += "  Hosts    : " + std::to_string(run.TotalHosts) + " total\n";
  out += "\n";

  // Failed and unreachable hosts first, mixed by name; the map already holds byte order.
  std::vector<const std::pair<const std::string, HostResult>*> hosts;
  hosts.reserve(run.Hosts.size());
  for (const auto& entry : run.Hosts) hosts.push_back(&entry);
  // stable_sort keeps the map's byte order of names within each rank.
  std::stable_sort(hosts.begin(), hosts.end(), [](const auto* a, const auto* b) {
    return statusRank(a->second.Status) < statusRank(b->second.Status);
  });

  // Thirteen spaces line continuation lines up under the text after "    Stderr : ", which is 4 +
  // 6 + 3 characters wide.
  static const std::string kIndent(13, ' ');
  for (const auto* entry : hosts) {
    const std::string name = field(entry->first);
    const HostResult& h = entry->second;
    if (h.Status == "failed") {
      out += Style("  \u2717 " + Pad(name, 35) + " FAILED\n", term::kRedBold, color);
      // A failed host without error detail shows only its heading line.
      if (!h.ErrorOutput) continue;
      const ErrorDetail& e = *h.ErrorOutput;
      out += Style("    Module : " + field(e.Module) + "\n", term::kCyan, color);
      if (!e.Msg.empty()) out += "    Msg    : " + outside(e.Msg) + "\n";
      // Trimmed and split as stored, then defused, so that a terminal shows the same lines.
      if (!e.Stderr.empty()) {
        // Indentation is added before defusing, so the inserted line feeds and spaces pass through
        // the same defusing as the stored text.
        out += "    Stderr : " + outside(indentLines(e.Stderr, kIndent)) + "\n";
      }
      if (!e.Stdout.empty()) {
        out += "    Stdout : " + outside(indentLines(e.Stdout, kIndent)) + "\n";
      }
      out += "    RC     : " + std::to_string(e.RC) + "\n";
    } else if (h.Status == "unreachable") {
      out += Style("  \u2717 " + Pad(name, 35) + " UNREACHABLE\n", term::kRedBold, color);
      if (h.ErrorOutput && !h.ErrorOutput->Msg.empty()) {
        out += "    Msg    : " + outside(h.ErrorOutput->Msg) + "\n";
      }
    } else if (h.Status == "success") {
      out += Style("  \u2713 " + Pad(name, 35) + " SUCCESS", term::kGreenBold, color);
      out += "  (ok=" + std::to_string(h.Summary.OK) +
             " changed=" + std::to_string(h.Summary.Changed) +
             " skipped=" + std::to_string(h.Summary.Skipped) + ")\n";
    }
  }
  out += "\n";
  return out;
}

Status List(const std::string& dir) {
  auto metas = readMetas(dir);
  if (!metas) return Fail(metas.error());
  // Colour follows the global setting, while defusing follows whether standard output is a
  // terminal.
  term::Out(RenderList(*metas, term::ColorEnabled(), term::IsTerminal(STDOUT_FILENO)));
  return {};
}

Status Show(const std::string& dir, const std::string& name) {
  // A name starting with "/" is used as a path as it stands; any other name, including an empty
  // one, is joined to the log directory.
  const std::string path = !name.empty() && name.front() == '/' ? name : fs::JoinPath(dir, name);
  RunReader reader;
  // Load must succeed before ParseLoaded is called on the same reader.
  if (auto loaded = reader.Load(path); !loaded) {
    return Fail(Wrap("cannot open " + name, loaded.error()));
  }
  auto run = reader.ParseLoaded();
  if (!run) return Fail(Wrap("parsing " + name, run.error()));
  term::Out(RenderRun(*run, term::ColorEnabled(), term::IsTerminal(STDOUT_FILENO)));
  return {};
}

}  // namespace quillmar::logs
