// The page, as a person sees it: written by vorkel-collect for the demo run and for a run of
// 10,000 launches, loaded from its file into headless chromium, read back from the DOM and
// clicked. Each page's screenshot is kept in the build directory (tests/report/artefacts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "contract/data_layout.h"
#include "tests/report/browser.h"
#include "tests/support/child.h"
#include "tests/support/read_json.h"
#include "tests/support/run_launcher.h"
#include "tests/support/synthetic_run.h"

namespace vorkel::test {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

const std::string kPolicy =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
    "'unsafe-inline'; script-src 'unsafe-inline'; img-src data:\">";

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The page holds everything it shows: its policy forbids any request, and nothing in it would
// make one.
void ExpectSelfContained(const std::string& html) {
  EXPECT_NE(html.find(kPolicy), std::string::npos);
  const std::string lower = Lower(html);
  for (const char* outside : {"http://", "https://", "//cdn", " src=\"", " href=\"", "<link",
                              "@import", "url(", "<img", "<iframe", "<object", "<embed"}) {
    EXPECT_EQ(lower.find(outside), std::string::npos) << outside;
  }
  // The data and the code, both inline: two script elements and no more.
  EXPECT_EQ(Occurrences(lower, "<script"), 2u);
  EXPECT_EQ(Occurrences(lower, "</script"), 2u);
}

// The texts of one column of a table's shown rows.
std::string ColumnScript(const std::string& table, int column) {
  return "Array.from(document.querySelectorAll('#" + table +
         " tbody tr')).map(function (r) { return r.cells[" + std::to_string(column) +
         "].textContent; })";
}

std::string HeaderButton(const std::string& table, int column) {
  return "#" + table + " th:nth-child(" + std::to_string(column + 1) + ") button";
}

// A number as a table shows it, with its thousands separated by commas.
double Value(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ','), text.end());
  return std::stod(text);
}

Texts Strings(const Json& array) {
  Texts texts;
  for (const Json& item : array) {
    texts.push_back(Text(item));
  }
  return texts;
}

class Page : public ::testing::Test {
 protected:
  // The browser, or null with the reason in why_.
  std::unique_ptr<Browser> StartBrowser() {
    return Browser::Start(VORKEL_TEST_CHROMIUM, dir_ / "profile", &why_);
  }

  // Loads the page and checks that it loaded as it should: its script ran to its end and
  // said nothing on the console, and no request left the file. The time the load took, in ms.
  double LoadCleanly(Browser& browser, const fs::path& page) {
    const double ms = browser.Load(page);
    EXPECT_EQ(browser.Evaluate("document.documentElement.dataset.rendered"), "yes");
    const std::string url = "file://" + fs::absolute(page).string();
    for (const Json& request : browser.Events("Network.requestWillBeSent")) {
      EXPECT_EQ(request.at("params").at("request").at("url"), url) << request.dump();
    }
    EXPECT_EQ(browser.Evaluate("performance.getEntriesByType('resource').length"), 0);
    EXPECT_TRUE(browser.Events("Runtime.exceptionThrown").empty());
    for (const Json& entry : browser.Events("Log.entryAdded")) {
      EXPECT_NE(entry.at("params").at("entry").at("level"), "error") << entry.dump();
    }
    for (const Json& call : browser.Events("Runtime.consoleAPICalled")) {
      ADD_FAILURE() << "the page wrote to the console: " << call.dump();
    }
    EXPECT_TRUE(browser.Events("Page.javascriptDialogOpening").empty());
    return ms;
  }

  // Kept for a person to look at.
  static void KeepScreenshot(Browser& browser, const std::string& name) {
    const std::string png = browser.Screenshot();
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    fs::create_directories(VORKEL_TEST_ARTEFACTS);
    WriteFile(fs::path(VORKEL_TEST_ARTEFACTS) / name, png);
  }

  void WritePage(const fs::path& data, const fs::path& page) {
    const ChildResult r =
        RunLauncher({"--report", data.string(), "--no-summary", "--html", page.string()});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
  }

  TempDir dir_;
  std::string why_;
};

TEST_F(Page, TheDemoPageShowsTheRunAndSortsByTheColumnClicked) {
  const fs::path data = dir_ / "data";
  const fs::path page = dir_ / "demo.html";
  fs::create_directories(dir_ / "camodel");
  const ChildResult r =
      RunLauncher({"--data-path", data.string(), "--camodel-log", (dir_ / "camodel").string(),
                   "--no-summary", "--json", (dir_ / "summary.json").string(), "--html",
                   page.string(), "--", VORKEL_TEST_DEMO, VORKEL_TEST_DEMO_KERNELS},
                  kDemoEnvironment);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const std::string html = ReadFile(page);
  ExpectSelfContained(html);
  EXPECT_NE(html.find("<p id=\"program\">Program: "), std::string::npos);
  const Json summary = Json::parse(ReadFile(dir_ / "summary.json"));

  const std::unique_ptr<Browser> browser = StartBrowser();
  if (!browser) {
    GTEST_SKIP() << why_;
  }
  LoadCleanly(*browser, page);
  Browser& b = *browser;
  EXPECT_EQ(b.Evaluate("document.querySelector('[data-total=launches] .value').textContent"), "6");
  EXPECT_EQ(b.Evaluate("document.querySelector('[data-total=collected] .value').textContent"), "6");
  EXPECT_EQ(b.Evaluate("document.querySelector('#warnings h2').textContent"), "Warnings: none");
  EXPECT_EQ(Strings(b.Evaluate("Array.from(document.querySelectorAll('#timeline-svg "
                               "text.track')).map(function (t) { return t.textContent; })")),
            (Texts{"stream 0x5000", "stream 0x5100", "synchronisations", "collections"}));
  EXPECT_GE(b.Evaluate("document.querySelectorAll('#timeline-svg rect').length").get<int>(), 4);
  // The bars of the four kinds of log file add up to the run's trace bytes.
  const Json kinds = b.Evaluate(
      "Array.from(document.querySelectorAll('#kinds-svg g.kind')).map(function (g) {"
      " return [g.dataset.kind, Number(g.dataset.bytes)]; })");
  ASSERT_EQ(kinds.size(), std::size(layout::kLogKinds));
  uint64_t bytes = 0;
  for (size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(kinds[i][0], std::string(layout::kLogKinds[i]));
    EXPECT_GT(kinds[i][1].get<uint64_t>(), 0u);
    bytes += kinds[i][1].get<uint64_t>();
  }
  EXPECT_EQ(bytes, Unsigned(summary.at("totals").at("trace_bytes")));

  // Kernel names, most launched first as the summary has them; a click on a header sorts by
  // that column, a second click turns the order round.
  const std::string names = ColumnScript("kernel-names", 0);
  EXPECT_EQ(Strings(b.Evaluate(names)),
            (Texts{"add_custom", "add_custom_1", "matmul", "add_custom_2"}));
  EXPECT_EQ(Strings(b.Evaluate(ColumnScript("kernel-names", 1))), (Texts{"3", "1", "1", "1"}));
  ASSERT_TRUE(b.ClickOn(HeaderButton("kernel-names", 0)));
  EXPECT_EQ(Strings(b.Evaluate(names)),
            (Texts{"add_custom", "add_custom_1", "add_custom_2", "matmul"}));
  EXPECT_EQ(b.Evaluate("document.querySelector('#kernel-names th').getAttribute('aria-sort')"),
            "ascending");
  ASSERT_TRUE(b.ClickOn(HeaderButton("kernel-names", 0)));
  EXPECT_EQ(Strings(b.Evaluate(names)),
            (Texts{"matmul", "add_custom_2", "add_custom_1", "add_custom"}));
  // Numbers sort largest first: the longest launch call.
  ASSERT_TRUE(b.ClickOn(HeaderButton("kernel-names", 6)));
  const Texts longest = Strings(b.Evaluate(ColumnScript("kernel-names", 6)));
  Texts sorted = longest;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& x, const std::string& y) { return Value(x) > Value(y); });
  EXPECT_EQ(longest, sorted);

  // Every kernel directory, in launch order.
  EXPECT_EQ(Strings(b.Evaluate(ColumnScript("kernel-directories", 0))),
            (Texts{"add_custom_0", "add_custom_1", "add_custom_1_2", "matmul_3", "add_custom_2_4",
                   "add_custom_5"}));
  // What happened is above the fold: the warnings and the table of kernel names start within
  // the first screenful.
  for (const char* what : {"#warnings", "#kernel-names table"}) {
    EXPECT_TRUE(b.Evaluate(std::string("document.querySelector('") + what +
                           "').getBoundingClientRect().top < window.innerHeight")
                    .get<bool>())
        << what;
  }
  // The collector's own rows are thin beside the launches'.
  const double launch_height = b.Evaluate(
      "Number(document.querySelector('#timeline-svg rect.call').getAttribute('height'))");
  for (const char* track : {"synchronisations", "collections"}) {
    const double height =
        b.Evaluate(std::string("Math.max.apply(null, Array.from(document."
                               "querySelectorAll('#timeline-svg rect')).filter("
                               "function (r) { return r.getAttribute('fill') === ") +
                   (std::string(track) == "collections" ? "'#8f98a8'" : "'#c9a46a'") +
                   "; }).map(function (r) { return "
                   "Number(r.getAttribute('height')); }))");
    EXPECT_LT(height, launch_height / 2) << track;
  }
  // The page the README shows (docs/page.png is this screenshot).
  KeepScreenshot(b, "demo.png");
}

// The legend: a colour for each of the twelve most launched kernel names, in that order, one
// for the others, and each launch drawn in its kernel's colour.
TEST_F(Page, TheLegendTellsWhichColourIsWhichKernel) {
  SyntheticRun run;
  // Fourteen names, "k0" launched most, "k13" least; far apart in time, each launch a mark.
  int64_t at = 0;
  for (int name = 0; name < 14; ++name) {
    for (int i = 0; i < 15 - name; ++i) {
      SyntheticLaunch l;
      l.kernel = "k" + std::to_string(name);
      l.stream = name % 2;
      l.files = {{"core0_instr_log.dump", 100}};
      l.start_ns = at;
      l.duration_ns = 1000;
      at += 1000000;
      run.launches.push_back(std::move(l));
    }
  }
  run.Write(dir_ / "data");
  const fs::path page = dir_ / "legend.html";
  WritePage(dir_ / "data", page);
  const std::unique_ptr<Browser> browser = StartBrowser();
  if (!browser) {
    GTEST_SKIP() << why_;
  }
  Browser& b = *browser;
  LoadCleanly(b, page);
  const Json entries = b.Evaluate(
      "Array.from(document.querySelectorAll('#legend .entry')).map(function (e) {"
      " return [e.dataset.kernel, e.dataset.colour, e.textContent,"
      " getComputedStyle(e.querySelector('i')).backgroundColor]; })");
  ASSERT_EQ(entries.size(), 13u) << entries.dump();
  std::set<std::string> colours;
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(Text(entries[i][0]), "k" + std::to_string(i));
    EXPECT_EQ(Text(entries[i][2]),
              "k" + std::to_string(i) + " " + std::to_string(15 - i) + " launches");
    colours.insert(Text(entries[i][1]));
  }
  EXPECT_EQ(colours.size(), 12u);  // twelve colours, none twice
  EXPECT_EQ(Text(entries[12][2]), "2 other kernel names 5 launches");
  EXPECT_EQ(colours.count(Text(entries[12][1])), 0u);
  // Every launch is a mark of its own, in its name's colour: the title names its directory.
  const Json marks = b.Evaluate(
      "Array.from(document.querySelectorAll('#timeline-svg rect.call')).map(function (r) {"
      " return [r.querySelector('title').textContent, r.getAttribute('fill')]; })");
  ASSERT_EQ(marks.size(), run.launches.size());
  std::map<std::string, std::string> colour_of;
  for (size_t i = 0; i < entries.size(); ++i) {
    colour_of[Text(entries[i][0])] = Text(entries[i][1]);
  }
  for (const Json& mark : marks) {
    const std::string title = Text(mark[0]);
    const std::string kernel =
        title.substr(title.find(": ") + 2, title.find(" on stream") - title.find(": ") - 2);
    const bool named = colour_of.count(kernel) != 0;
    EXPECT_EQ(Text(mark[1]), named ? colour_of[kernel] : colour_of[""]) << title;
  }
  KeepScreenshot(b, "legend.png");
}

// 100,000 launches: the page is written, loads, and answers a sort, a page turn and a filter
// as it does for a few; the figures are printed, not judged (bench/everyday measures the
// writing).
TEST_F(Page, AHundredThousandLaunchesMakeAPageThatStaysResponsive) {
  SyntheticRun run;
  for (int i = 0; i < 100000; ++i) {
    SyntheticLaunch l;
    l.kernel = "kernel_" + std::to_string(i % 16);
    l.stream = i % 4;
    l.files = {{layout::SimulatorLogName(0, layout::kLogKinds[i % 4]),
                100 + static_cast<uint64_t>(i) * 37 % 900}};
    l.start_ns = int64_t{i} * 10000;
    l.duration_ns = 6000;
    run.launches.push_back(std::move(l));
  }
  run.Write(dir_ / "data");
  const fs::path page = dir_ / "100000.html";
  WritePage(dir_ / "data", page);
  const std::unique_ptr<Browser> browser = StartBrowser();
  if (!browser) {
    GTEST_SKIP() << why_;
  }
  Browser& b = *browser;
  const double load_ms = LoadCleanly(b, page);
  const int marks = b.Evaluate(
      "document.querySelectorAll('#timeline-svg rect.call, #timeline-svg rect.joined, "
      "#timeline-svg g.joined').length");
  const int nodes = b.Evaluate("document.getElementsByTagName('*').length");
  EXPECT_EQ(b.Evaluate("document.querySelector('[data-total=launches] .value').textContent"),
            "100000");
  EXPECT_GT(marks, 0);
  EXPECT_LT(marks, 2000);
  EXPECT_LT(nodes, 6000);  // a page of rows, not 100,000 of them
  // Sixteen names: twelve colours and one for the other four.
  EXPECT_EQ(b.Evaluate("document.querySelectorAll('#legend .entry').length"), 13);
  const std::string status = "document.querySelector('#kernel-directories .status').textContent";
  EXPECT_EQ(b.Evaluate(status),
            "rows 1\xe2\x80\x93"
            "100 of 100,000");
  // A sort of all the rows by trace bytes, timed in the page.
  const Json sort_ms = b.Evaluate(
      "(function () { var t = performance.now();"
      " document.querySelector('" +
      HeaderButton("kernel-directories", 5) +
      "').click();"
      " return performance.now() - t; })()");
  const Texts bytes = Strings(b.Evaluate(ColumnScript("kernel-directories", 5)));
  ASSERT_EQ(bytes.size(), 100u);
  EXPECT_EQ(bytes.front(), "999");
  ASSERT_TRUE(b.ClickOn("#kernel-directories button.next"));
  EXPECT_EQ(b.Evaluate(status),
            "rows 101\xe2\x80\x93"
            "200 of 100,000");
  ASSERT_TRUE(b.ClickOn("#kernel-directories input"));
  b.Type("kernel_3_");
  const Texts filtered = Strings(b.Evaluate(ColumnScript("kernel-directories", 0)));
  ASSERT_FALSE(filtered.empty());
  for (const std::string& d : filtered) {
    EXPECT_EQ(d.rfind("kernel_3_", 0), 0u) << d;
  }
  std::cout << "[ page     ] 100,000 launches: loaded in " << load_ms << " ms, page of "
            << fs::file_size(page) / 1024 << " KiB, " << marks << " marks, " << nodes
            << " elements, a sort of every row in " << sort_ms.get<double>() << " ms\n";
  RecordProperty("page_100000_load_ms", std::to_string(load_ms));
  KeepScreenshot(b, "100000-launches.png");
}

// 10,000 launches on four streams: thirty kernel names, a kernel called "", launches that
// could not be named; one log file each, of the four kinds in turn.
SyntheticRun TenThousandLaunches() {
  SyntheticRun run;
  for (int i = 0; i < 10000; ++i) {
    SyntheticLaunch l;
    l.unnamed = i % 500 == 250;
    l.kernel = i % 997 == 5 ? "" : "kernel_" + std::to_string(i % 30);
    l.stream = i % 4;
    l.files = {{layout::SimulatorLogName(static_cast<unsigned>(i % 2), layout::kLogKinds[i % 4]),
                100 + static_cast<uint64_t>(i) * 37 % 900}};
    l.start_ns = int64_t{i} * 10000;
    l.duration_ns = 6000 + (i % 7) * 500;
    run.launches.push_back(std::move(l));
  }
  run.binaries = {"one device binary", "another device binary"};
  return run;
}

TEST_F(Page, TenThousandLaunchesLoadAPageAtATimeAndAStillLightTimeline) {
  const SyntheticRun run = TenThousandLaunches();
  run.Write(dir_ / "data");
  const fs::path page = dir_ / "10000.html";
  WritePage(dir_ / "data", page);
  const std::string html = ReadFile(page);
  ExpectSelfContained(html);

  const std::unique_ptr<Browser> browser = StartBrowser();
  if (!browser) {
    GTEST_SKIP() << why_;
  }
  Browser& b = *browser;
  const double load_ms = LoadCleanly(b, page);
  const double load_event_ms =
      b.Evaluate("performance.getEntriesByType('navigation')[0].loadEventEnd").get<double>();
  // A mark is one call's rect, or a joined one: a rect, or a group of rects, one per kernel
  // name of the few busiest in it and one for the rest.
  const int marks = b.Evaluate(
      "document.querySelectorAll('#timeline-svg rect.call, #timeline-svg rect.joined, "
      "#timeline-svg g.joined').length");
  const int rects = b.Evaluate("document.querySelectorAll('#timeline-svg rect').length");
  const int nodes = b.Evaluate("document.getElementsByTagName('*').length");
  std::cout << "[ page     ] 10,000 launches: loaded in " << load_ms << " ms (load event at "
            << load_event_ms << " ms after the navigation began), page of " << html.size() / 1024
            << " KiB, " << marks << " marks in the time line, " << nodes << " elements\n";
  RecordProperty("page_load_ms", std::to_string(load_ms));
  RecordProperty("page_kib", std::to_string(html.size() / 1024));

  EXPECT_EQ(b.Evaluate("document.querySelector('[data-total=launches] .value').textContent"),
            "10000");
  EXPECT_GT(marks, 0);
  EXPECT_LT(marks, 2000);  // thousands of calls, joined where they share pixels
  EXPECT_LE(rects, 4 * marks);
  EXPECT_LT(nodes, 6000);  // a page of rows, not 10,000 of them
  const std::string status = "document.querySelector('#kernel-directories .status').textContent";
  EXPECT_EQ(b.Evaluate(status),
            "rows 1\xe2\x80\x93"
            "100 of 10,000");
  const std::string directories = ColumnScript("kernel-directories", 0);
  const Texts first_page = Strings(b.Evaluate(directories));
  ASSERT_EQ(first_page.size(), 100u);
  EXPECT_EQ(first_page[0], "kernel_0_0");
  EXPECT_EQ(first_page[5], "_5");  // the kernel called ""
  // Thirty names, "" and the unnamed, a short page of them at a time.
  const std::string name_status = "document.querySelector('#kernel-names .status').textContent";
  EXPECT_EQ(b.Evaluate(name_status),
            "rows 1\xe2\x80\x93"
            "12 of 32");
  Texts names;
  for (int shown_page = 0; shown_page < 3; ++shown_page) {
    const Texts shown = Strings(b.Evaluate(ColumnScript("kernel-names", 0)));
    names.insert(names.end(), shown.begin(), shown.end());
    if (shown_page < 2) {
      ASSERT_TRUE(b.ClickOn("#kernel-names button.next"));
    }
  }
  EXPECT_EQ(names.size(), 32u);
  EXPECT_NE(std::find(names.begin(), names.end(), "kernel_7"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "\"\""), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "(unnamed)"), names.end());

  // Sorted by trace bytes, largest first, then smallest; paged; filtered by directory.
  ASSERT_TRUE(b.ClickOn(HeaderButton("kernel-directories", 5)));
  Texts bytes = Strings(b.Evaluate(ColumnScript("kernel-directories", 5)));
  EXPECT_EQ(bytes.front(), "999");
  ASSERT_TRUE(b.ClickOn(HeaderButton("kernel-directories", 5)));
  bytes = Strings(b.Evaluate(ColumnScript("kernel-directories", 5)));
  EXPECT_EQ(bytes.front(), "100");
  EXPECT_TRUE(std::is_sorted(
      bytes.begin(), bytes.end(),
      [](const std::string& x, const std::string& y) { return Value(x) < Value(y); }));
  ASSERT_TRUE(b.ClickOn("#kernel-directories button.next"));
  EXPECT_EQ(b.Evaluate(status),
            "rows 101\xe2\x80\x93"
            "200 of 10,000");
  ASSERT_TRUE(b.ClickOn("#kernel-directories input"));
  b.Type("kernel_7_");
  const Texts filtered = Strings(b.Evaluate(directories));
  ASSERT_FALSE(filtered.empty());
  for (const std::string& d : filtered) {
    EXPECT_EQ(d.rfind("kernel_7_", 0), 0u) << d;
  }
  EXPECT_EQ(b.Evaluate(status).get<std::string>().find("of 10,000"), std::string::npos);
  KeepScreenshot(b, "10000-launches.png");
}

TEST_F(Page, NamesAreShownAsTextAndNeverTakenForMarkup) {
  SyntheticRun run;
  const std::string script = "</script><script>alert(1)</script>";
  const std::string image = "<img src=x onerror=alert(2)>";
  const std::string control = "esc\x1b[31m&amp;";
  run.launches = {{script, false, 0, {{"core0_instr_log.dump", 40}}},
                  {image, false, 1, {}},  // empty: its directory is named in a warning
                  {control, false, 0, {{"core1_ccu_log.dump", 20}}}};
  run.Write(dir_ / "data");
  const fs::path page = dir_ / "names.html";
  WritePage(dir_ / "data", page);
  const std::string html = ReadFile(page);
  ExpectSelfContained(html);
  EXPECT_EQ(html.find(image), std::string::npos);
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);

  const std::unique_ptr<Browser> browser = StartBrowser();
  if (!browser) {
    GTEST_SKIP() << why_;
  }
  Browser& b = *browser;
  LoadCleanly(b, page);
  EXPECT_EQ(b.Evaluate("document.images.length"), 0);
  EXPECT_EQ(b.Evaluate("document.scripts.length"), 2);
  // The names as the text summary shows them: exact, control bytes escaped.
  Texts names = Strings(b.Evaluate(ColumnScript("kernel-names", 0)));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Texts{script, image, "esc\\x1b[31m&amp;"}));
  EXPECT_EQ(b.Evaluate("document.querySelector('details.warning li').textContent"),
            layout::KernelDirectoryName(image + "_1"));
}

}  // namespace
}  // namespace vorkel::test
