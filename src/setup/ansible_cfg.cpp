// The ansible.cfg texts of the patch and the unpatch. Ansible reads the file with Python's
// configparser, and every line is classified the way it reads it:
//  - a line whose first non-blank character is "#" or ";", or that is blank, is skipped (";"
//    after white space also starts a comment within a line);
//  - a line indented deeper than the option above it continues that option's value, even
//    after empty lines; white space is Python's (Unicode's and the four separators 0x1C to
//    0x1F), counted in characters;
//  - otherwise "[name]" starts a section and "key = value" or "key: value" is an option, its
//    key's case ignored; the options of a section named DEFAULT hold for every section.
// Ansible refuses to start when [defaults] repeats an option, so the patch never repeats one,
// and the lines it inserts stand at the indentation of the line that follows them, so that
// neither they nor the user's options become part of another value.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "setup/internal.h"
#include "setup/plugin.h"

namespace quillmar::setup {

namespace {

constexpr std::string_view kProductWord = "quillmar";
constexpr std::string_view kDefaultsHeader = "[defaults]";
// configparser's section whose options every other section inherits.
constexpr std::string_view kInheritedSection = "DEFAULT";

enum class Kind { kBlank, kHeader, kOption, kContinuation, kOther };

struct CfgLine {
  std::size_t begin = 0;  // offset of the line in the text
  std::string_view text;  // without its line feed (a carriage return stays)
  Kind kind = Kind::kBlank;
  std::string_view indent;        // the leading white space
  std::string name;               // a header's section name, an option's lower-cased key
  std::string section;            // the section an option lies in
  std::size_t value_begin = 0;    // an option's value, as an offset into `text`
  std::size_t header_offset = 0;  // where "[" of a header stands in `text`
  std::size_t owner = 0;          // the option line that a continuation line continues
};

bool IsPySpace(char32_t cp) { return text::IsSpace(cp) || (cp >= 0x1C && cp <= 0x1F); }

bool IsSeparatorByte(char c) { return c >= 0x1C && c <= 0x1F; }

// Python's str.strip(): text::TrimSpace and the four separators, as often as they alternate.
std::string_view PyStrip(std::string_view s) {
  for (;;) {
    std::string_view t = text::TrimSpace(s);
    while (!t.empty() && IsSeparatorByte(t.front())) t.remove_prefix(1);
    while (!t.empty() && IsSeparatorByte(t.back())) t.remove_suffix(1);
    if (t.size() == s.size()) return t;
    s = t;
  }
}

struct Indentation {
  std::size_t bytes = 0;
  std::size_t chars = 0;  // what configparser compares
};

Indentation IndentOf(std::string_view line) {
  Indentation in;
  while (in.bytes < line.size()) {
    const text::Rune r = text::DecodeRune(line, in.bytes);
    if (!r.valid || !IsPySpace(r.cp)) break;
    in.bytes += r.len;
    ++in.chars;
  }
  return in;
}

// The line without an inline comment: ";" at the start or after white space.
std::string_view WithoutInlineComment(std::string_view line) {
  bool after_space = true;
  for (std::size_t i = 0; i < line.size();) {
    const text::Rune r = text::DecodeRune(line, i);
    if (line[i] == ';' && after_space) return line.substr(0, i);
    after_space = r.valid && IsPySpace(r.cp);
    i += r.len;
  }
  return line;
}

std::vector<CfgLine> Classify(std::string_view text) {
  std::vector<CfgLine> lines;
  std::string section;
  constexpr std::size_t kNoOption = std::string_view::npos;
  std::size_t option = kNoOption;  // the option line that an indented line would continue
  std::size_t level = 0;           // indentation of the last header or option
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    CfgLine line;
    line.begin = pos;
    line.text = text.substr(pos, end - pos);
    pos = end + 1;
    const Indentation indent = IndentOf(line.text);
    line.indent = line.text.substr(0, indent.bytes);
    const std::string_view stripped = PyStrip(line.text);
    const std::string_view value = PyStrip(WithoutInlineComment(line.text));
    if (stripped.empty() || stripped.front() == '#' || stripped.front() == ';' || value.empty()) {
      line.kind = Kind::kBlank;
    } else if (option != kNoOption && indent.chars > level) {
      line.kind = Kind::kContinuation;
      line.owner = option;
    } else if (value.front() == '[' && value.rfind(']') != value.npos && value.rfind(']') >= 2) {
      // The section name lies between the first "[" and the last "]".
      line.kind = Kind::kHeader;
      line.name = std::string(value.substr(1, value.rfind(']') - 1));
      line.header_offset = static_cast<std::size_t>(value.data() - line.text.data());
      section = line.name;
      option = kNoOption;
      level = indent.chars;
    } else if (const std::size_t delim = value.find_first_of("=:"); delim != value.npos) {
      line.kind = Kind::kOption;
      line.name = text::ToLowerAscii(PyStrip(value.substr(0, delim)));
      line.section = section;
      std::size_t v = static_cast<std::size_t>(value.data() - line.text.data()) + delim + 1;
      while (v < line.text.size() && (line.text[v] == ' ' || line.text[v] == '\t')) ++v;
      line.value_begin = v;
      // configparser continues no option whose key is empty (a line it refuses anyway).
      option = line.name.empty() ? kNoOption : lines.size();
      level = indent.chars;
    } else {
      line.kind = Kind::kOther;
      level = indent.chars;
    }
    lines.push_back(std::move(line));
    if (end == text.size()) break;
  }
  return lines;
}

// The lists the patch may have added to, and the separator of each.
char ListSeparator(std::string_view key) {
  if (key == "callbacks_enabled" || key == "callback_whitelist") return ',';
  if (key == "callback_plugins") return ':';
  return '\0';
}

// The option that Ansible reads as [defaults] `key`: in the [defaults] section, else in a
// DEFAULT section, which counts only when there is a [defaults] section to inherit it.
const CfgLine* FindDefault(const std::vector<CfgLine>& lines, std::string_view key) {
  const CfgLine* inherited = nullptr;
  bool has_defaults = false;
  for (const CfgLine& line : lines) {
    if (line.kind == Kind::kHeader && line.name == "defaults") has_defaults = true;
    if (line.kind != Kind::kOption || line.name != key) continue;
    if (line.section == "defaults") return &line;
    if (line.section == kInheritedSection && inherited == nullptr) inherited = &line;
  }
  return has_defaults ? inherited : nullptr;
}

struct Edit {
  std::size_t at;  // offset in the text
  std::string insert;
};

// `item` put at the front of the option's list, so that trailing commas, comments and
// continuation lines of the user's value stay as they were. A value that is empty on the
// option's own line (it may go on in the lines below, or be an empty list) keeps whatever
// it held after the item and its separator.
Edit PrependToList(const CfgLine& option, std::string_view item, char sep) {
  const std::string_view rest = option.text.substr(option.value_begin);
  const bool empty = PyStrip(WithoutInlineComment(rest)).empty();
  std::string insert(item);
  insert += sep;
  if (sep == ',' && !empty) insert += ' ';
  // A comment that followed the empty value must stay after white space.
  if (empty && !PyStrip(rest).empty()) insert += ' ';
  // "callbacks_enabled =" with nothing after the delimiter still gets its blank.
  if (empty && option.value_begin > 0 && option.text[option.value_begin - 1] != ' ' &&
      option.text[option.value_begin - 1] != '\t') {
    insert = " " + insert;
  }
  return Edit{option.begin + option.value_begin, std::move(insert)};
}

// Where the enabling lines go and at which indentation. Right after the ten characters of
// the header when what followed them on its line is blank or a comment (it then follows the
// inserted lines); after the header's line otherwise, for configparser ignores text after a
// header that would become an option or a value on a line of its own. The lines take the
// indentation of the first line below the header that is neither blank nor a comment: a
// shallower line would make that line part of the inserted values.
struct Insertion {
  std::size_t at;
  bool after_line;
  std::string_view indent;
};

Insertion InsertionAfter(const std::vector<CfgLine>& lines, std::size_t header) {
  const CfgLine& line = lines[header];
  const std::size_t after_name = line.header_offset + kDefaultsHeader.size();
  const std::string_view rest = PyStrip(line.text.substr(after_name));
  Insertion at{line.begin + after_name, false, {}};
  if (!rest.empty() && rest.front() != '#' && rest.front() != ';') {
    at = {line.begin + line.text.size(), true, {}};
  }
  for (std::size_t i = header + 1; i < lines.size(); ++i) {
    if (lines[i].kind == Kind::kBlank) continue;
    at.indent = lines[i].indent;
    break;
  }
  return at;
}

// A list value without the items that name the product, the others kept byte for byte (a
// carriage return at the end stays); nothing when no item at all remains.
std::optional<std::string> WithoutToolItems(std::string_view value, char sep) {
  std::string_view line_end;
  if (!value.empty() && value.back() == '\r') {
    line_end = value.substr(value.size() - 1);
    value.remove_suffix(1);
  }
  std::vector<std::string_view> items;
  bool dropped_first = false;
  for (std::size_t pos = 0;;) {
    std::size_t end = value.find(sep, pos);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view item = value.substr(pos, end - pos);
    if (item.find(kProductWord) == std::string_view::npos) {
      items.push_back(item);
    } else if (pos == 0) {
      dropped_first = true;
    }
    if (end == value.size()) break;
    pos = end + 1;
  }
  if (items.empty()) return std::nullopt;
  // The blank after the separator that followed a dropped first item goes with it.
  if (dropped_first) items.front().remove_prefix(IndentOf(items.front()).bytes);
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out.append(items[i]);
  }
  out.append(line_end);
  return out;
}

bool NamesProduct(const CfgLine& line) {
  return line.text.find(kProductWord) != std::string_view::npos;
}

// What the unpatch makes of one line: dropped, replaced, or (neither) kept as it is.
struct LineFate {
  bool drop = false;
  std::optional<std::string> text;
};

// Where the value part of a line of a list starts: after the delimiter on the option's own
// line, after the indentation on a line that continues it.
std::size_t ListPartBegin(const CfgLine& line) {
  return line.kind == Kind::kOption ? line.value_begin : line.indent.size();
}

// Whether the list part of the line, without a comment, ends in the separator.
bool EndsInSeparator(std::string_view text, std::size_t begin, char sep) {
  const std::string_view part = PyStrip(WithoutInlineComment(text.substr(begin)));
  return !part.empty() && part.back() == sep;
}

// The tool's names taken out of a list option that may go on over the lines below it. A
// line left without names goes (the option's own line only when nothing at all is left of
// the value, as with the line the patch adds), and so does a separator that a name dropped
// from the end of the list left dangling on the line above it.
void UnpatchList(const std::vector<CfgLine>& lines, std::size_t option,
                 const std::vector<std::size_t>& continuations, std::vector<LineFate>& fates) {
  const CfgLine& line = lines[option];
  const char sep = ListSeparator(line.name);
  std::size_t kept = 0;
  bool dropped = false;
  for (std::size_t c : continuations) {
    const CfgLine& cont = lines[c];
    if (NamesProduct(cont)) {
      auto rest = WithoutToolItems(cont.text.substr(cont.indent.size()), sep);
      if (!rest || PyStrip(*rest).empty()) {
        fates[c].drop = dropped = true;
        continue;
      }
      fates[c].text = std::string(cont.indent) + *rest;
    }
    ++kept;
  }
  if (NamesProduct(line)) {
    auto rest = WithoutToolItems(line.text.substr(line.value_begin), sep);
    if (kept == 0 && (!rest || (dropped && PyStrip(*rest).empty()))) {
      fates[option].drop = true;
      return;
    }
    // The option stays for what it still holds, on its line or below it; an empty value
    // keeps no blank after the delimiter, as the patch found it.
    std::string_view prefix = line.text.substr(0, line.value_begin);
    if (!rest || PyStrip(*rest).empty()) {
      while (!prefix.empty() && (prefix.back() == ' ' || prefix.back() == '\t')) {
        prefix.remove_suffix(1);
      }
      // Built from a count, not assigned from a literal: g++ 12 reports a false -Wrestrict
      // for the literal's copy into the optional's string at -O3.
      rest.emplace(line.text.ends_with('\r') ? 1 : 0, '\r');
    }
    std::string text(prefix);
    text += *rest;
    fates[option].text = std::move(text);
  } else if (dropped && kept == 0 &&
             PyStrip(WithoutInlineComment(line.text.substr(line.value_begin))).empty()) {
    fates[option].drop = true;  // the list held the tool's names alone
    return;
  }
  // The last line that holds a part of the list, before and after.
  std::optional<std::size_t> last_before, last_after;
  for (std::size_t k = 0; k <= continuations.size(); ++k) {
    const std::size_t j = k == 0 ? option : continuations[k - 1];
    const std::size_t begin = ListPartBegin(lines[j]);
    if (!PyStrip(WithoutInlineComment(lines[j].text.substr(begin))).empty()) last_before = j;
    if (fates[j].drop) continue;
    const std::string_view now = fates[j].text ? std::string_view(*fates[j].text) : lines[j].text;
    if (!PyStrip(WithoutInlineComment(now.substr(std::min(begin, now.size())))).empty()) {
      last_after = j;
    }
  }
  if (!last_before || !last_after || *last_before == *last_after ||
      EndsInSeparator(lines[*last_before].text, ListPartBegin(lines[*last_before]), sep)) {
    return;
  }
  std::string now(fates[*last_after].text ? std::string_view(*fates[*last_after].text)
                                          : lines[*last_after].text);
  const std::size_t begin = ListPartBegin(lines[*last_after]);
  if (!EndsInSeparator(now, begin, sep)) return;
  const std::string_view part = WithoutInlineComment(std::string_view(now).substr(begin));
  std::size_t at = begin + part.size();
  while (at > begin && now[at - 1] != sep) --at;
  now.erase(at - 1, 1);
  fates[*last_after].text = std::move(now);
}

}  // namespace

std::string PatchedCfgText(std::string_view text, std::string_view callback_dir) {
  if (text.find(kProductWord) != std::string_view::npos) return std::string(text);
  const std::vector<CfgLine> lines = Classify(text);

  const CfgLine* enabled = FindDefault(lines, "callbacks_enabled");
  if (enabled == nullptr) enabled = FindDefault(lines, "callback_whitelist");
  std::vector<Edit> edits;
  std::vector<std::string> options;
  if (enabled != nullptr) {
    edits.push_back(PrependToList(*enabled, kPluginCallbackName, ','));
  } else {
    options.push_back("callbacks_enabled = " + std::string(kPluginCallbackName));
  }
  if (FindDefault(lines, "stdout_callback") == nullptr) {
    options.push_back("stdout_callback = default");
  }
  if (callback_dir == kFallbackCallbackDir) {
    if (const CfgLine* plugins = FindDefault(lines, "callback_plugins")) {
      edits.push_back(PrependToList(*plugins, callback_dir, ':'));
    } else {
      options.push_back("callback_plugins = " + std::string(callback_dir));
    }
  }

  if (!options.empty()) {
    const auto header = std::find_if(lines.begin(), lines.end(), [](const CfgLine& line) {
      return line.kind == Kind::kHeader && line.name == "defaults";
    });
    Insertion at{text.size(), false, {}};
    std::string block = "\n";
    if (header == lines.end()) {
      block += kDefaultsHeader;
      block += '\n';
    } else {
      at = InsertionAfter(lines, static_cast<std::size_t>(header - lines.begin()));
      // After the header's line: its own line feed comes first (or one is added).
      if (at.after_line && at.at < text.size()) {
        ++at.at;
        block.clear();
      }
    }
    for (const std::string& option : options) block.append(at.indent).append(option) += '\n';
    edits.push_back(Edit{at.at, std::move(block)});
  }
  // Edits go from the back so that earlier offsets stay valid.
  std::string out(text);
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
  for (const Edit& edit : edits) out.insert(edit.at, edit.insert);
  return out;
}

std::string UnpatchedCfgText(std::string_view text) {
  const std::vector<CfgLine> lines = Classify(text);
  std::vector<std::vector<std::size_t>> continuations(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == Kind::kContinuation) continuations[lines[i].owner].push_back(i);
  }
  std::vector<LineFate> fates(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const CfgLine& line = lines[i];
    switch (line.kind) {
      case Kind::kOption:
        if (ListSeparator(line.name) != '\0') {
          UnpatchList(lines, i, continuations[i], fates);
        } else if (NamesProduct(line)) {
          // The option goes whole: lines that continued it would continue the one above.
          fates[i].drop = true;
          for (std::size_t c : continuations[i]) fates[c].drop = true;
        } else {
          for (std::size_t c : continuations[i]) fates[c].drop = NamesProduct(lines[c]);
        }
        break;
      case Kind::kHeader:        // stays: without it, its options would join the section above
      case Kind::kContinuation:  // decided with its option
        break;
      case Kind::kBlank:
      case Kind::kOther:
        fates[i].drop = NamesProduct(line);
        break;
    }
  }
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (fates[i].drop) continue;
    if (!first) out += '\n';
    out += fates[i].text ? std::string_view(*fates[i].text) : lines[i].text;
    first = false;
  }
  return out;
}

}  // namespace quillmar::setup
