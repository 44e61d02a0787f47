// A real browser for the page's tests: headless chromium driven over its DevTools protocol on
// a pair of pipes (--remote-debugging-pipe), so that no port is opened and nothing but the
// test talks to it. It loads a page from a file, evaluates script in it, clicks where a person
// would click, and takes a screenshot.
#ifndef VORKEL_TESTS_REPORT_BROWSER_H_
#define VORKEL_TESTS_REPORT_BROWSER_H_

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vorkel::test {

using Json = nlohmann::json;

class Browser {
 public:
  // Starts `executable` headless with a new empty profile in `profile`, and opens one page.
  // Null, with the reason in `why`, when it cannot be started or does not answer.
  static std::unique_ptr<Browser> Start(const std::string& executable,
                                        const std::filesystem::path& profile, std::string* why);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Loads `file` into the page and waits for its load event; the time that took, in ms.
  double Load(const std::filesystem::path& file);
  // Evaluates `expression` in the page and returns its value (JSON-serialisable values only).
  // A script error fails the calling test and gives null.
  Json Evaluate(const std::string& expression);
  // Presses and releases the left mouse button at (x, y), in CSS pixels of the viewport.
  void Click(double x, double y);
  // Clicks the middle of the first element that `selector` finds, scrolled into view; false
  // when there is none.
  bool ClickOn(const std::string& selector);
  // Types `text` into the element that has the focus, as a keyboard would.
  void Type(const std::string& text);
  // The whole page as PNG.
  std::string Screenshot();

  // The events of `method` that the page's session received since it was opened.
  std::vector<Json> Events(const std::string& method) const;

 private:
  Browser() = default;
  // Sends a command (to the page's session unless `browser_level`) and waits for its answer;
  // events that come meanwhile are kept. Throws on a protocol error or when no answer comes.
  Json Call(const std::string& method, Json params = Json::object(), bool browser_level = false);
  // Waits for an event of the page's session that came after the last one waited for.
  bool WaitFor(const std::string& method, int timeout_ms);
  // Reads one message; nullopt when none came in time.
  std::optional<Json> Read(int timeout_ms);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  int next_id_ = 1;
  std::string pending_;  // bytes read past the last whole message
  std::string session_;
  std::vector<Json> events_;
  size_t waited_ = 0;  // events before this one were waited for already
};

}  // namespace vorkel::test

#endif  // VORKEL_TESTS_REPORT_BROWSER_H_
