#pragma once

// Shared pieces of the fuzz targets: a silent logger, and a loopback HTTP peer that answers each
// request with the next canned answer, byte for byte, then closes the connection.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/logger.hpp"

namespace tolvin::fuzz {

// Checks a property; a failure aborts so that libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// Installs a logger that drops every line (the fuzzed paths log WARN lines by design).
void silenceLogger();

// One HTTP answer made from fuzz data: mostly well framed (status, headers, body), sometimes cut
// inside its body, delimited by the close, or raw bytes.
std::string fuzzAnswer(FuzzedDataProvider& fdp);

// A loopback TCP peer on 127.0.0.1 with an ephemeral port. Every request (headers and any
// Content-Length body read) gets the next queued answer; with the queue empty, 404 with an empty
// body. The connection is closed after each answer.
class AnswerServer {
 public:
  AnswerServer();
  ~AnswerServer();
  AnswerServer(const AnswerServer&) = delete;
  AnswerServer& operator=(const AnswerServer&) = delete;

  std::string baseUrl() const;
  void setAnswers(std::deque<std::string> answers);
  // How many requests were answered since the last setAnswers.
  std::size_t served() const;

 private:
  void run();
  void serveOne(int fd);

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::deque<std::string> answers_;
  std::size_t served_ = 0;
  std::thread thread_;
};

}  // namespace tolvin::fuzz
