// Starts a peer of tests/peers/ (loki_peer.py unless named) as a child process for the C++ unit
// tests and reads back the requests it recorded. The reading lives in peer_process.cpp, the one
// place of the tests that parses the record.
#pragma once

#include <sys/types.h>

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
  std::string Header(const std::string& name, bool* found = nullptr) const;
  bool HasHeader(const std::string& name) const;
};

// One running peer; killed and reaped when the object goes away.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> args, const std::string& script = "loki_peer.py");
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request the peer has received so far, in order.
  std::vector<RecordedRequest> Requests() const;

 private:
  std::string dir_;
  std::string record_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quillmar::testpeer
