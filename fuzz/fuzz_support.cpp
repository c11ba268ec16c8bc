/*
 * Builds HTTP answers out of fuzz data and serves them over a real loopback socket. One background
 * thread accepts connections one at a time; for each it reads a request, takes the front of the
 * answer queue, sends it and closes. The queue and the counter are shared with the caller's thread
 * under mu_, while the descriptor and port are set before the thread starts. Answers have to be
 * queued before the request they are meant for, or the client gets the 404.
 */
#include "fuzz_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tolvin::fuzz {

void silenceLogger() {
  // The static initialiser runs on the first call alone, so targets can call this for every input
  // at no cost.
  static bool done = [] {
    setDefaultLogger(std::make_shared<Logger>([](std::string_view) {},
                                              [] { return std::chrono::system_clock::time_point{}; }));
    return true;
  }();
  (void)done;
}

std::string fuzzAnswer(FuzzedDataProvider& fdp) {
  static constexpr int kStatuses[] = {200, 201, 204, 301, 400, 404, 409, 500, 502, 503};
  int status = fdp.ConsumeBool()
                   ? kStatuses[fdp.ConsumeIntegralInRange<std::size_t>(0, std::size(kStatuses) - 1)]
                   : fdp.ConsumeIntegralInRange<int>(100, 999);
  // Values 0 to 2 share a case, so three of the six framings declare the exact body length.
  int framing = fdp.ConsumeIntegralInRange<int>(0, 5);
  std::string body = fdp.ConsumeRandomLengthString(4096);
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n";
  switch (framing) {
    case 0:
    case 1:
    case 2:
      return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    case 3:  // declared longer than sent: the peer closes mid-body
      // The 1 keeps the declared length too long even when the drawn integer is 0: a 10-byte body
      // then claims 11.
      return head +
             "Content-Length: " + std::to_string(body.size() + 1 + fdp.ConsumeIntegral<std::uint16_t>()) +
             "\r\n\r\n" + body;
    case 4:  // delimited by the close
      return head + "Connection: close\r\n\r\n" + body;
    default:  // whatever bytes, status line included
      return body;
  }
}

AnswerServer::AnswerServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, which makes the kernel pick a free one; getsockname below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    std::perror("answer server");
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because run uses listenFd_ at once. Clients that connect earlier wait in the
  // listen backlog.
  thread_ = std::thread([this] { run(); });
}

// On Linux the shutdown makes a blocked accept4 fail, so run returns and join can finish; close
// alone would not wake the thread.
AnswerServer::~AnswerServer() {
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  if (thread_.joinable()) thread_.join();
}

std::string AnswerServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void AnswerServer::setAnswers(std::deque<std::string> answers) {
  std::lock_guard lock(mu_);
  answers_ = std::move(answers);
  served_ = 0;
}

std::size_t AnswerServer::served() const {
  std::lock_guard lock(mu_);
  return served_;
}

void AnswerServer::run() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // These two errors concern one call or one connection; any other, such as the one after the
      // shutdown, ends the thread.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    serveOne(fd);
    ::close(fd);
  }
}

namespace {

// Appends what arrives next; false on a closed peer or 2 s of silence.
bool readSome(int fd, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return false;
  char chunk[8192];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string lowerCopy(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void writeAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a write to a client that has gone into an error instead of a SIGPIPE that
    // would kill the process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

void AnswerServer::serveOne(int fd) {
  std::string buf;
  std::size_t end;
  // A client that stops before the blank line gets no answer, and neither the queue nor the
  // counter changes.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(fd, buf)) return;
  }
  std::string head = lowerCopy(buf.substr(0, end));
  std::size_t length = 0;
  if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text, CR and LF included; strtoul skips the blank after it
    // and stops at the line end.
    length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }
  // Has to come before the body is read, since a client that sent this header may hold its body
  // back until told to go on.
  if (head.find("\r\nexpect: 100-continue") != std::string::npos)
    writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  // With the blank line found at 100 and a length of 20, this waits for 124 bytes. A body that
  // stays short is still answered.
  while (buf.size() < end + 4 + length) {
    if (!readSome(fd, buf)) break;
  }
  std::string answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  {
    std::lock_guard lock(mu_);
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
    // Counted before the answer is sent, so a client that has received it already finds it in
    // served().
    ++served_;
  }
  writeAll(fd, answer);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace tolvin::fuzz
