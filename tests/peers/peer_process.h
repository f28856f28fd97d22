// Starts a peer of tests/peers/ (loki_peer.py unless named) as a child process for the C++ unit
// tests and reads back the requests it recorded. Header-only; included by the unit tests that talk
// to the peer.
#pragma once

#include <signal.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillmar::testpeer {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // The first header of that name (any letter case); `found` tells whether there was one.
  std::string Header(const std::string& name, bool* found = nullptr) const {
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
  bool HasHeader(const std::string& name) const {
    bool found = false;
    Header(name, &found);
    return found;
  }
};

// One running peer; killed and reaped when the object goes away.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args, const std::string& script = "loki_peer.py") {
    char dir_template[] = "/tmp/quillmar-peer-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir_template;
    record_ = dir_ + "/requests.jsonl";
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {
        "/usr/bin/python3", QUILLMAR_SOURCE_DIR "/tests/peers/" + script, "--record", record_};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, out) != nullptr;
    std::fclose(out);
    if (!got) throw std::runtime_error("the peer did not start");
    port_ = std::atoi(line);
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(record_.c_str());
    ::rmdir(dir_.c_str());
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request the peer has received so far, in order.
  std::vector<RecordedRequest> Requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream in(record_);
    std::string line;
    simdjson::dom::parser parser;
    while (std::getline(in, line)) {
      simdjson::dom::element doc = parser.parse(line);
      RecordedRequest r;
      r.method = std::string(std::string_view(doc["method"]));
      r.path = std::string(std::string_view(doc["path"]));
      for (simdjson::dom::array pair : simdjson::dom::array(doc["headers"])) {
        r.headers.emplace_back(std::string(std::string_view(pair.at(0))),
                               std::string(std::string_view(pair.at(1))));
      }
      const std::string_view hex = doc["body_hex"];
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        r.body += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
      }
      r.chunked = bool(doc["chunked"]);
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  std::string dir_;
  std::string record_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Sets or unsets environment variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// No proxy variable set, whatever the environment of the test run holds.
inline ScopedEnv NoProxyEnv() {
  return ScopedEnv{{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                   {"https_proxy", nullptr}, {"NO_PROXY", nullptr},   {"no_proxy", nullptr},
                   {"ALL_PROXY", nullptr},   {"all_proxy", nullptr}};
}

}  // namespace quillmar::testpeer
