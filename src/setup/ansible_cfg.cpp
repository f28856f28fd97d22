// The ansible.cfg texts of the patch and the unpatch. Ansible reads the file with Python's
// configparser (";" starts an inline comment, options are "key = value" or "key: value" with
// the key's case ignored, a line indented deeper than its option continues that option), and
// refuses to start when [defaults] repeats an option; the lines are classified the same way
// so that the patch never repeats one.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "setup/plugin.h"

namespace quillmar::setup {

namespace {

constexpr std::string_view kProductWord = "quillmar";
constexpr std::string_view kDefaultsHeader = "[defaults]";

enum class Kind { kBlank, kHeader, kOption, kContinuation, kOther };

struct CfgLine {
  std::size_t begin = 0;  // offset of the line in the text
  std::string_view text;  // without its line feed (a carriage return stays)
  Kind kind = Kind::kOther;
  std::string name;               // a header's section name, an option's lower-cased key
  std::size_t value_begin = 0;    // an option's value, as an offset into `text`
  std::size_t header_offset = 0;  // where "[" of a header stands in `text`
};

bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::size_t Indent(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && IsBlankChar(line[i])) ++i;
  return i;
}

// The line without an inline comment: ";" at the start or after white space.
std::string_view WithoutInlineComment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ';' && (i == 0 || IsBlankChar(line[i - 1]))) return line.substr(0, i);
  }
  return line;
}

std::vector<CfgLine> Classify(std::string_view text) {
  std::vector<CfgLine> lines;
  bool in_option = false;
  std::size_t option_indent = 0;
  for (std::size_t pos = 0; pos <= text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    CfgLine line;
    line.begin = pos;
    line.text = text.substr(pos, end - pos);
    pos = end + 1;
    const std::string_view stripped = text::TrimSpace(line.text);
    const std::string_view value = text::TrimSpace(WithoutInlineComment(line.text));
    const std::size_t indent = Indent(line.text);
    if (stripped.empty() || stripped.front() == '#' || stripped.front() == ';' || value.empty()) {
      line.kind = Kind::kBlank;
    } else if (in_option && indent > option_indent) {
      line.kind = Kind::kContinuation;
    } else if (value.front() == '[' && value.rfind(']') != value.npos && value.rfind(']') >= 2) {
      // The section name lies between the first "[" and the last "]".
      line.kind = Kind::kHeader;
      line.name = std::string(value.substr(1, value.rfind(']') - 1));
      line.header_offset = static_cast<std::size_t>(value.data() - line.text.data());
      in_option = false;
      option_indent = indent;
    } else if (const std::size_t delim = value.find_first_of("=:"); delim != value.npos) {
      line.kind = Kind::kOption;
      line.name = text::ToLowerAscii(text::TrimSpace(value.substr(0, delim)));
      std::size_t v = static_cast<std::size_t>(value.data() - line.text.data()) + delim + 1;
      while (v < line.text.size() && (line.text[v] == ' ' || line.text[v] == '\t')) ++v;
      line.value_begin = v;
      in_option = true;
      option_indent = indent;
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

struct Edit {
  std::size_t at;  // offset in the text
  std::string insert;
};

// `item` put at the front of the option's list, so that trailing commas, comments and
// continuation lines of the user's value stay as they were.
Edit PrependToList(const CfgLine& option, std::string_view item, char sep) {
  const std::string_view value =
      text::TrimSpace(WithoutInlineComment(option.text.substr(option.value_begin)));
  std::string insert(item);
  if (!value.empty()) insert += sep == ',' ? ", " : ":";
  // "callbacks_enabled =" with nothing after the delimiter still gets its blank.
  if (value.empty() && option.value_begin > 0 &&
      !IsBlankChar(option.text[option.value_begin - 1])) {
    insert = " " + insert;
  }
  return Edit{option.begin + option.value_begin, std::move(insert)};
}

// A list value without the items that name the product, the others kept byte for byte (a
// carriage return at the end stays); nothing when no named item remains.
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
  // The blank after the separator that followed a dropped first item goes with it.
  if (dropped_first && !items.empty()) items.front().remove_prefix(Indent(items.front()));
  std::string out;
  bool named = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out.append(items[i]);
    if (!text::TrimSpace(items[i]).empty()) named = true;
  }
  if (!named) return std::nullopt;
  out.append(line_end);
  return out;
}

}  // namespace

std::string PatchedCfgText(std::string_view text, std::string_view callbackDir) {
  if (text.find(kProductWord) != std::string_view::npos) return std::string(text);
  const bool fallback = callbackDir == kFallbackCallbackDir;
  const std::vector<CfgLine> lines = Classify(text);

  // The first real [defaults] header and the options of its section.
  const CfgLine* header = nullptr;
  const CfgLine* enabled = nullptr;  // callbacks_enabled, else the older callback_whitelist
  const CfgLine* whitelist = nullptr;
  const CfgLine* plugins = nullptr;
  bool has_stdout_callback = false;
  for (const CfgLine& line : lines) {
    if (line.kind == Kind::kHeader) {
      if (header != nullptr) break;
      if (line.name == "defaults") header = &line;
      continue;
    }
    if (header == nullptr || line.kind != Kind::kOption) continue;
    if (line.name == "callbacks_enabled" && enabled == nullptr) enabled = &line;
    if (line.name == "callback_whitelist" && whitelist == nullptr) whitelist = &line;
    if (line.name == "callback_plugins" && plugins == nullptr) plugins = &line;
    if (line.name == "stdout_callback") has_stdout_callback = true;
  }
  if (enabled == nullptr) enabled = whitelist;

  std::vector<Edit> edits;
  std::string block;
  if (enabled != nullptr) {
    edits.push_back(PrependToList(*enabled, kPluginCallbackName, ','));
  } else {
    block += "callbacks_enabled = " + std::string(kPluginCallbackName) + "\n";
  }
  if (!has_stdout_callback) block += "stdout_callback = default\n";
  if (fallback) {
    if (plugins != nullptr) {
      edits.push_back(PrependToList(*plugins, callbackDir, ':'));
    } else {
      block += "callback_plugins = " + std::string(callbackDir) + "\n";
    }
  }
  if (!block.empty()) block = "\n" + block;

  std::string out(text);
  if (header == nullptr) {
    out += "\n";
    out += kDefaultsHeader;
    out += block;
    return out;
  }
  // Right after the ten characters of the header; what followed them on its line follows
  // the block. Edits go from the back so that earlier offsets stay valid.
  edits.push_back(Edit{header->begin + header->header_offset + kDefaultsHeader.size(), block});
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.at > b.at; });
  for (const Edit& edit : edits) out.insert(edit.at, edit.insert);
  return out;
}

std::string UnpatchedCfgText(std::string_view text) {
  std::string out;
  bool first = true;
  for (const CfgLine& line : Classify(text)) {
    std::string kept(line.text);
    if (line.text.find(kProductWord) != std::string_view::npos) {
      // In a list that holds other names too, only the tool's entries go; any other line
      // that names the product goes whole.
      const char sep = line.kind == Kind::kOption ? ListSeparator(line.name) : '\0';
      if (sep == '\0') continue;
      auto rest = WithoutToolItems(line.text.substr(line.value_begin), sep);
      if (!rest) continue;
      kept = std::string(line.text.substr(0, line.value_begin)) + *rest;
    }
    if (!first) out += '\n';
    out += kept;
    first = false;
  }
  return out;
}

}  // namespace quillmar::setup
