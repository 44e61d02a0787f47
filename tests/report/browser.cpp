/*
 * Runs headless Chromium as a child process and drives one page with JSON messages, each ended by
 * a zero byte, over two pipes. Start forks the browser, then opens a page and attaches to it; the
 * session id it gets back goes into every later page command. Call sends a numbered command and
 * reads until the answer with that number comes, keeping events met on the way in events_, which
 * WaitFor searches from waited_ on before it reads more. Loading, evaluating, clicking, typing and
 * screenshots are built on Call. There is no reader thread, so events are collected only while
 * Call or WaitFor runs.
 */
#include "tests/report/browser.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vorkel::test {

namespace fs = std::filesystem;

namespace {

constexpr int kAnswerMs = 30000;  // a command's answer, the first one included
constexpr int kLoadMs = 60000;    // a page's load event

// The browser reads its commands from descriptor 3 and writes its answers to descriptor 4.
constexpr int kCommandFd = 3;
constexpr int kAnswerFd = 4;

// A file that cannot be opened gives an empty string, so this can be used while reporting another
// error.
std::string Tail(const fs::path& file, size_t bytes) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

// Gathers six bits per character and emits a byte whenever eight are there. For "TQ==", T is 19
// and Q is 16, so bits is 19 * 64 + 16 = 1232; shifted right by the 4 bits left over, that is 77,
// "M". The leftover bits are dropped.
std::string DecodeBase64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string bytes;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int v = value(c);
    if (v < 0) {
      continue;  // padding
    }
    // Bits already emitted are not cleared: they move up and out of the unsigned value, and the
    // 0xff mask below hides them. At most 12 bits are pending here.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return bytes;
}

// The steady clock is not moved by changes of the system time, so deadlines hold. Only differences
// between two values mean anything.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<Browser> Browser::Start(const std::string& executable, const fs::path& profile,
                                        std::string* why) {
  // Checked before the fork, because a failed exec would show up here only as a closed pipe.
  if (executable.empty() || access(executable.c_str(), X_OK) != 0) {
    *why = "chromium is not installed (scripts/setup.sh --browser installs it)";
    return nullptr;
  }
  std::error_code error;
  fs::create_directories(profile, error);
  const fs::path log = profile.parent_path() / "chromium.log";
  // A browser that dies must not take the test with it on its next write.
  signal(SIGPIPE, SIG_IGN);
  int commands[2];
  int answers[2];
  // In each pair, [0] is the read end and [1] the write end. Close-on-exec keeps the original
  // descriptors out of the browser, which would otherwise hold the write end of its own command
  // pipe and never see it close.
  if (pipe2(commands, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) {
    *why = std::string("no pipe: ") + std::strerror(errno);
    return nullptr;
  }
  std::vector<std::string> args = {executable,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-extensions",
                                   "--hide-scrollbars",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile.string()};
  // The sandbox cannot start as root; only then is it turned off.
  if (geteuid() == 0) {
    args.push_back("--no-sandbox");
  }
  args.push_back("about:blank");
  // These pointers lead into the strings of args, so args must not change from here on. Building
  // the array before the fork also spares the child any allocation.
  std::vector<char*> argv;
  for (std::string& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    *why = std::string("cannot fork: ") + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // Its own process group, so that its helpers end with it.
    setpgid(0, 0);
    // Out of the way of 3 and 4 first, then onto them (dup2 clears close-on-exec).
    const int command_end = fcntl(commands[0], F_DUPFD_CLOEXEC, 10);
    // The copies get numbers from 10 up. If answers[1] were itself 3, putting the command end on 3
    // directly would close it before it could be moved to 4.
    const int answer_end = fcntl(answers[1], F_DUPFD_CLOEXEC, 10);
    if (command_end < 0 || answer_end < 0 || dup2(command_end, kCommandFd) < 0 ||
        dup2(answer_end, kAnswerFd) < 0) {
      // _exit skips the exit handlers and stdio buffers that the child inherited from the test.
      _exit(126);
    }
    const int null = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null >= 0) dup2(null, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    // A library preloaded into the test would otherwise be loaded into the browser too.
    unsetenv("LD_PRELOAD");
    execv(executable.c_str(), argv.data());
    _exit(127);
  }
  // The parent gives up the child's ends. If it kept answers[1] open, a browser that died would
  // never cause an end of file, and Call would wait out its whole timeout.
  close(commands[0]);
  close(answers[1]);
  std::unique_ptr<Browser> browser(new Browser());
  browser->pid_ = pid;
  browser->to_browser_ = commands[1];
  browser->from_browser_ = answers[0];
  try {
    // No session exists yet, so these two commands go to the browser itself. With flatten, the
    // page's messages travel over the same pipes, marked by their session id.
    const Json target = browser->Call("Target.createTarget", {{"url", "about:blank"}}, true);
    const Json attached = browser->Call(
        "Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}}, true);
    browser->session_ = attached.at("sessionId").get<std::string>();
    // A domain reports events only once enabled. Doing it here means that the first page loaded is
    // covered.
    for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable", "Log.enable"}) {
      browser->Call(domain);
    }
    // A fixed viewport at scale 1 keeps click positions and screenshots independent of the
    // machine's display.
    browser->Call("Emulation.setDeviceMetricsOverride",
                  {{"width", 1280}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}});
  } catch (const std::exception& e) {
    *why = std::string("chromium did not start: ") + e.what() + "; its output ends with:\n" +
           Tail(log, 2000);
    // Returning destroys browser, and its destructor ends the process and closes both pipes.
    return nullptr;
  }
  return browser;
}

Browser::~Browser() {
  if (pid_ > 0) {
    try {
      Call("Browser.close", Json::object(), true);
    } catch (const std::exception&) {
      // It is ended below all the same.
    }
    int status = 0;
    // The five seconds start after the close command was answered or failed. The loop polls every
    // 20 ms and also ends if waitpid reports an error.
    const int64_t deadline = NowMs() + 5000;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (NowMs() > deadline) {
        kill(-pid_, SIGKILL);  // the process group this browser leads, and no other
        // Reaps the killed process, so that no zombie is left.
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(20000);
    }
  }
  for (const int fd : {to_browser_, from_browser_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

std::optional<Json> Browser::Read(int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    // One read can bring several messages or part of one, so the buffer is searched before the
    // pipe. With "A\0B\0C" pending, two calls return A and B without reading, and C waits for its
    // zero byte. A whole buffered message is returned even when the timeout is zero or negative.
    const size_t end = pending_.find('\0');
    if (end != std::string::npos) {
      Json message = Json::parse(pending_.substr(0, end));
      pending_.erase(0, end + 1);
      return message;
    }
    // Worked out anew each round, so that partial messages and interrupted calls do not extend the
    // total wait.
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      return std::nullopt;
    }
    pollfd p{from_browser_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return std::nullopt;
    }
    char block[1 << 16];
    const ssize_t n = read(from_browser_, block, sizeof block);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      // Thrown and not returned as nullopt, so that callers can tell a browser that is gone from
      // one that is slow.
      throw std::runtime_error("the browser closed its pipe");
    }
    pending_.append(block, static_cast<size_t>(n));
  }
}

Json Browser::Call(const std::string& method, Json params, bool browser_level) {
  const int id = next_id_++;
  Json command = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!browser_level) {
    command["sessionId"] = session_;
  }
  const std::string text = command.dump() + std::string(1, '\0');
  // A pipe may take only part of a long command, so the rest is sent in further writes.
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = write(to_browser_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      throw std::runtime_error("cannot send " + method + ": " + std::strerror(errno));
    }
    written += static_cast<size_t>(n);
  }
  const int64_t deadline = NowMs() + kAnswerMs;
  for (;;) {
    const std::optional<Json> message = Read(static_cast<int>(deadline - NowMs()));
    if (!message) {
      throw std::runtime_error("no answer to " + method);
    }
    // An answer with another id, such as a late one to a command that timed out, falls through and
    // is dropped.
    if (message->contains("id") && message->at("id") == id) {
      if (message->contains("error")) {
        throw std::runtime_error(method + ": " + message->at("error").dump());
      }
      return message->value("result", Json::object());
    }
    if (message->contains("method")) {
      events_.push_back(*message);
    }
  }
}

bool Browser::WaitFor(const std::string& method, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    // Events stored during earlier calls are looked at first. If the list is A, load, B and load
    // is wanted, waited_ becomes 2: A is passed over for later waits, though Events still returns
    // it.
    for (size_t i = waited_; i < events_.size(); ++i) {
      if (events_[i].value("method", "") == method) {
        waited_ = i + 1;
        return true;
      }
    }
    // Everything stored has been checked, so the next round looks only at what arrives from now
    // on.
    waited_ = events_.size();
    const std::optional<Json> message = Read(static_cast<int>(deadline - NowMs()));
    if (!message) {
      return false;
    }
    if (message->contains("method")) {
      events_.push_back(*message);
    }
  }
}

double Browser::Load(const fs::path& file) {
  // Must come before the navigation: the load event may arrive while Call still waits for its
  // answer. Moving the mark afterwards would skip that event, and the wait would time out.
  waited_ = events_.size();
  const auto start = std::chrono::steady_clock::now();
  Call("Page.navigate", {{"url", "file://" + fs::absolute(file).string()}});
  // A timeout fails the test without stopping it, and the time waited is still returned.
  if (!WaitFor("Page.loadEventFired", kLoadMs)) {
    ADD_FAILURE() << "the page " << file << " did not load";
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

Json Browser::Evaluate(const std::string& expression) {
  const Json answer =
      Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  if (answer.contains("exceptionDetails")) {
    ADD_FAILURE() << "script error in " << expression << ": "
                  << answer.at("exceptionDetails").dump();
    return Json();
  }
  // A result without a value, such as undefined, becomes null.
  return answer.at("result").value("value", Json());
}

void Browser::Click(double x, double y) {
  // The pointer is moved there first, as a real mouse would be, so that hover effects come before
  // the press.
  Call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    Call("Input.dispatchMouseEvent",
         {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
  }
}

bool Browser::ClickOn(const std::string& selector) {
  // Dumping the selector as JSON makes it a quoted script string, so quotes inside it do not end
  // the literal. The scroll comes before the measuring because the rectangle is relative to the
  // viewport: left 100 and width 40 give x = 120.
  const Json where =
      Evaluate("(function () { var e = document.querySelector(" + Json(selector).dump() +
               "); if (!e) { return null; } e.scrollIntoView({block: 'center'});"
               " var r = e.getBoundingClientRect();"
               " return [r.left + r.width / 2, r.top + r.height / 2]; })()");
  // Covers both the null for an element not found and the null Evaluate gives after a script
  // error.
  if (!where.is_array()) {
    return false;
  }
  Click(where.at(0).get<double>(), where.at(1).get<double>());
  return true;
}

void Browser::Type(const std::string& text) {
  Call("Input.insertText", {{"text", text}});
}

std::string Browser::Screenshot() {
  const Json shot =
      Call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}});
  return DecodeBase64(shot.at("data").get<std::string>());
}

// Returns copies, whether or not WaitFor has passed the events. One still unread in the pipe is
// missing until a later command reads it.
std::vector<Json> Browser::Events(const std::string& method) const {
  std::vector<Json> found;
  for (const Json& e : events_) {
    if (e.value("method", "") == method) {
      found.push_back(e);
    }
  }
  return found;
}

}  // namespace vorkel::test
