#pragma once

// An in-memory HttpTransport for the tests of the clients' own logic: it records every request and
// dial, and answers from a script (in order, each step expecting a method and target) or from a
// handler. An answer is a response (with or without a body error) or a transport error such as a
// refused connection or a time limit. Safe for concurrent calls.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_transport.hpp"

namespace tolvin::fakes {

using Answer = Result<HttpResponse>;

inline Answer reply(long status, std::string body = {}) {
  Answer a;
  a.value.status = status;
  a.value.body = std::move(body);
  return a;
}

inline Answer jsonReply(std::string body, long status = 200) {
  Answer a = reply(status, std::move(body));
  a.value.headers = {{"Content-Type", "application/json"}};
  return a;
}

// The status and the part of the body that arrived before `bodyErr`.
inline Answer cutReply(long status, std::string partial, Error bodyErr) {
  Answer a = reply(status, std::move(partial));
  a.value.bodyErr = std::move(bodyErr);
  return a;
}

// No answer at all: the transport's error.
inline Answer failure(Error err) {
  return {{}, std::move(err)};
}

// The transport errors the clients tell apart: a refused connection (nothing was sent) and any other.
inline Error refusedError() {
  return Error::Wrap("connect 127.0.0.1:2019: connection refused", {ErrConnectionRefused});
}
inline Error lostError() {
  return Error::Wrap("POST \"http://127.0.0.1:2019/x\": Recv failure: Connection reset by peer",
                     {ErrConnectionLost});
}
inline Error timeoutError() {
  return Error::New("Operation timed out after 300 milliseconds with 0 bytes received");
}

// The path and query of `url`: everything from the first "/" after "scheme://host[:port]".
inline std::string targetOf(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? std::string() : url.substr(slash);
}

// The value of the first header named exactly `name`, if any: the client's spelling is what it sends.
inline std::optional<std::string> headerOf(const HttpRequest& request, std::string_view name) {
  for (const auto& [k, v] : request.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

class FakeTransport final : public HttpTransport {
 public:
  using Handler = std::function<Answer(const HttpRequest&)>;
  using DialHandler = std::function<Error(const std::string& url)>;

  struct Step {
    std::string method;
    std::string target;  // path and query, as targetOf gives them
    Answer answer;
  };

  // Without a handler and a script every request is answered 404 with an empty body.
  explicit FakeTransport(Handler handler = nullptr) : handler_(std::move(handler)) {}

  void setHandler(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // The next requests are answered by these steps in order, before the handler is asked again;
  // a request that is not the next step's method and target gets 599 "unexpected METHOD target".
  void script(std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    steps_.assign(steps.begin(), steps.end());
  }
  // Answers dial; without one every dial succeeds.
  void setDial(DialHandler dial) {
    std::lock_guard lock(mu_);
    dial_ = std::move(dial);
  }

  Answer send(const HttpRequest& request) const override {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      if (!steps_.empty()) {
        const std::string target = targetOf(request.url);
        if (steps_.front().method != request.method || steps_.front().target != target) {
          return reply(599, "unexpected " + request.method + " " + target);
        }
        Answer a = steps_.front().answer;
        steps_.pop_front();
        return a;
      }
      handler = handler_;
    }
    return handler ? handler(request) : reply(404);
  }

  Error dial(const std::string& url, Duration) const override {
    DialHandler dial;
    {
      std::lock_guard lock(mu_);
      dials_.push_back(url);
      dial = dial_;
    }
    return dial ? dial(url) : Error();
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // "METHOD target" of every request so far.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.method + " " + targetOf(r.url));
    return out;
  }
  // The URL of every dial so far.
  std::vector<std::string> dials() const {
    std::lock_guard lock(mu_);
    return dials_;
  }
  // Whether every scripted step has been used.
  bool scriptDone() const {
    std::lock_guard lock(mu_);
    return steps_.empty();
  }
  void clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
    dials_.clear();
  }

 private:
  mutable std::mutex mu_;
  Handler handler_;
  DialHandler dial_;
  mutable std::deque<Step> steps_;
  mutable std::vector<HttpRequest> requests_;
  mutable std::vector<std::string> dials_;
};

}  // namespace tolvin::fakes
