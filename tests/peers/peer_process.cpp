/*
 * Starts a python3 script from tests/peers/ as a child process and learns its listening port from
 * the first line the child writes to standard output. The script is given a record file in a fresh
 * temporary directory, which Requests() reads back as one JSON object per line and turns into
 * RecordedRequest values. The constructor must have returned before port(), url() or Requests()
 * are used. The destructor kills and reaps the child, then removes the record file and its
 * directory. Header and HasHeader search one request's header list without regard to letter case.
 */
#include "peer_process.h"

#include <signal.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace quillmar::testpeer {

// Lengths are compared first so std::equal never reads past the end of name, and letters are
// folded with tolower on unsigned char values, so "content-type" matches "Content-Type". The first
// match in list order wins. With no match the result is an empty string, which looks the same as a
// header sent with an empty value; callers that must tell the two apart pass found.
std::string RecordedRequest::Header(const std::string& name, bool* found) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      if (found) *found = true;
      return value;
    }
  }
  if (found) *found = false;
  return "";
}

// The value is discarded and only the flag is kept, so a header that is present with an empty
// value still counts.
bool RecordedRequest::HasHeader(const std::string& name) const {
  bool found = false;
  Header(name, &found);
  return found;
}

PeerProcess::PeerProcess(std::vector<std::string> args, const std::string& script) {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable array
  // rather than a string literal.
  char dir_template[] = "/tmp/quillmar-peer-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = dir_template;
  record_ = dir_ + "/requests.jsonl";
  int fds[2];
  // The child's standard output is sent into this pipe, and the parent reads only its first line,
  // which must hold the port.
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The script gets --record and the record path first, followed by the caller's arguments in
  // their order.
  std::vector<std::string> argv = {"/usr/bin/python3", QUILLMAR_SOURCE_DIR "/tests/peers/" + script,
                                   "--record", record_};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = ::fork();
  // In the child, the pipe's write end becomes standard output and both original descriptors are
  // closed. If execv returns, _exit(127) leaves at once without running the parent's destructors
  // or atexit handlers.
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // execv needs a null-terminated array of mutable char pointers, and the strings in argv supply
    // the storage for them.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's copy of the write end is closed just above, so fgets gets end of file if the
  // child exits without writing, rather than waiting forever.
  FILE* out = ::fdopen(fds[0], "r");
  char line[64] = {};
  // fgets blocks until the child writes a line or closes its output, and keeps at most 63 bytes.
  const bool got = std::fgets(line, sizeof line, out) != nullptr;
  std::fclose(out);
  if (!got) throw std::runtime_error("the peer did not start");
  // atoi stops at the line feed, so "43121\n" gives 43121; text that is not a number gives 0.
  port_ = std::atoi(line);
}

PeerProcess::~PeerProcess() {
  // Only a forked child is signalled. waitpid after SIGKILL reaps it, so no zombie process is left
  // behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The file has to go first, because rmdir fails on a directory that is not empty.
  std::remove(record_.c_str());
  ::rmdir(dir_.c_str());
}

// The whole record file is read again on each call, so every call sees all the lines the peer has
// written up to then.
std::vector<RecordedRequest> PeerProcess::Requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream in(record_);
  std::string line;
  simdjson::dom::parser parser;
  while (std::getline(in, line)) {
    // These conversions throw simdjson_error when a member is missing or has another type, so a
    // malformed record line fails the test rather than being skipped.
    simdjson::dom::element doc = parser.parse(line);
    RecordedRequest r;
    r.method = std::string(std::string_view(doc["method"]));
    r.path = std::string(std::string_view(doc["path"]));
    // Each header is a two-element array of name and value. Headers are kept in recorded order,
    // duplicates included.
    for (simdjson::dom::array pair : simdjson::dom::array(doc["headers"])) {
      r.headers.emplace_back(std::string(std::string_view(pair.at(0))),
                             std::string(std::string_view(pair.at(1))));
    }
    // The body is stored as hex, two digits per byte, so "0a41" gives the bytes 0x0A and 0x41. The
    // i + 1 bound drops a trailing odd digit.
    const std::string_view hex = doc["body_hex"];
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      r.body += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    r.chunked = bool(doc["chunked"]);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace quillmar::testpeer
