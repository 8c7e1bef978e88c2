// The window's logic against fakes of the platform: placement, the bounded
// wait for the web view, and what follows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "Nolva.h"
#include "TestPlatform.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nolva::platform::FrameExtents;
using nolva::platform::Monitor;
using nolva::platform::PanelAlign;
using nolva::platform::Rect;
using nolva::test::ReadFile;
using nolva::test::Utf8;

namespace {

// Records what the form asks of the window: every outer placement in order, the caption, hiding,
// and how many times it closed. By default there is one primary monitor with a 1280 by 752 work
// area and a 914 pixel client width, and the first two frame extents together add 2 pixels to the
// width.
struct FakeWindow : nolva::platform::Window {
  std::vector<Monitor> monitors{{{0, 0, 1280, 752}, true}};
  FrameExtents frame{1, 1, 20, 5};
  std::vector<Rect> placed;
  std::string caption;
  bool hidden = false;
  int closed = 0;

  std::vector<Monitor> Monitors() override { return monitors; }
  int ClientWidth() override { return 914; }
  FrameExtents Frame() override { return frame; }
  void SetOuterGeometry(Rect outer) override { placed.push_back(outer); }
  void SetCaption(const std::string& text) override { caption = text; }
  void Hide() override { hidden = true; }
  void Close() override { ++closed; }
};

// Keeps the last caption, alignment and text color, starting at the top in the ordinary color, so
// a test can tell the disclaimer from the red error.
struct FakePanel : nolva::platform::Panel {
  std::string caption;
  PanelAlign align = PanelAlign::Top;
  std::uint32_t color = nolva::kPanelTextColor;
  void SetCaption(const std::string& text) override { caption = text; }
  void SetAlign(PanelAlign a) override { align = a; }
  void SetFontColor(std::uint32_t rgb) override { color = rgb; }
};

// A clock that only moves while the program waits.
struct FakeClock : nolva::platform::Clock {
  // Starts at the clock's epoch; only FakePump and the tests move it.
  std::chrono::steady_clock::time_point now{};
  std::chrono::steady_clock::time_point Now() override { return now; }
};

// WebViewExists is what the form polls during its wait. NavigateToPage records the path and the
// bytes it was handed, then answers pageLoads. events is where the form registers for page and
// process reports.
struct FakeBrowser : nolva::platform::WebBrowser {
  std::vector<std::string> prepared;
  std::vector<std::string> navigations;
  bool exists = false;
  int reloads = 0;
  nolva::platform::WebBrowserEvents* events = nullptr;
  std::string bytes;
  bool pageLoads = true;
  bool gaveUp = false;
  std::function<std::uint64_t()> work;  // what EngineWork says; nothing by default
  // Counts EngineWork calls, so a test can bound how often the form samples the engine.
  int looks = 0;
  void Prepare(const std::string& address) override { prepared.push_back(address); }
  void Navigate(const std::string& address) override { navigations.push_back(address); }
  bool WebViewExists() const override { return exists; }
  std::uint64_t EngineWork() override {
    ++looks;
    return work ? work() : 0;
  }
  bool NavigateToPage(const std::string& path, const std::string& b) override {
    navigations.push_back(path);
    bytes = b;
    return pageLoads;
  }
  std::string calls;  // E: a web process ended, R: a reload, in order
  void Reload() override {
    ++reloads;
    calls += 'R';
  }
  void EndWebProcess() override { calls += 'E'; }
  void GiveUp() override { gaveUp = true; }
  void SetEvents(nolva::platform::WebBrowserEvents* e) override { events = e; }
};

// Holds at most one pending delay with its callback; a new Start replaces both.
struct FakeTimer : nolva::platform::Timer {
  std::optional<std::chrono::milliseconds> pending;
  std::function<void()> due;
  void Start(std::chrono::milliseconds delay, std::function<void()> d) override {
    pending = delay;
    due = std::move(d);
  }
  void Stop() override {
    pending.reset();
    due = nullptr;
  }
  bool Pending() const override { return pending.has_value(); }
  // The callback is taken out before Stop, so a callback that starts the timer again keeps its new
  // schedule.
  void Fire() {
    auto d = std::move(due);
    Stop();
    if (d) d();
  }
};

// Something arrives every `every` (a busy desktop), or nothing at all; a
// wait ends when something does or at its deadline.
struct FakePump : nolva::platform::EventPump {
  explicit FakePump(FakeClock& c) : clock(c) {}
  FakeClock& clock;
  std::optional<std::chrono::milliseconds> every = std::chrono::milliseconds(1);
  int pumps = 0;
  std::function<void(int)> onPump;  // what arrives with the n-th wake-up
  void ProcessPendingMessages() override {
    ++pumps;
    if (onPump) onPump(pumps);
  }
  // With a period, the clock moves to the next arrival or to the deadline, whichever comes sooner.
  // Without one, it jumps to the deadline and never moves back. Either way exactly one pump
  // follows.
  void WaitForMessages(std::chrono::steady_clock::time_point deadline) override {
    clock.now = every ? std::min(deadline, clock.now + *every) : std::max(deadline, clock.now);
    ProcessPendingMessages();
  }
};

class NolvaForm : public testing::Test {
 protected:
  NolvaForm() : folder(temp.path()) {}

  // Built on first use, so a test can set up the fakes before construction. The two templates hold
  // one line each, qze and qzc, so the written page shows which one was chosen.
  nolva::TNolvaFrm& Form() {
    if (!form) {
      form = std::make_unique<nolva::TNolvaFrm>(
          nolva::NolvaComponents{window, panel, browser, clock, pump, timer, retry},
          nolva::page::Lines{"qze"}, nolva::page::Lines{"qzc"}, Utf8(PagePath()));
    }
    return *form;
  }

  // The page is written into the test's own temporary folder.
  fs::path PagePath() const { return folder / "Nolva.html"; }

  FakeWindow window;
  FakePanel panel;
  FakeBrowser browser;
  FakeClock clock;
  FakePump pump{clock};
  FakeTimer timer;
  // The widget's reload tries are scheduled on retry, while timer carries the widget start bound
  // and the hung notice.
  FakeTimer retry;
  nolva::test::TempDir temp{"nolva-form-"};
  fs::path folder;
  std::unique_ptr<nolva::TNolvaFrm> form;
};

// The frame is docked against the right edge of the work area at its full height. The width is 914
// client pixels plus 1 and 1 of frame, which makes 916. On a 1280-wide area x is 1280 - 916 = 364;
// on an area starting at x 1920 it is 1920 + 1280 - 916 = 2284.
TEST_F(NolvaForm, ShowDocksTheFrameOnTheWorkAreaAndPutsUpTheWaitingText) {
  struct Case {
    const char* name;
    Rect workArea;
    Rect frame;  // expected outer frame, 914 + 1 + 1 wide
  };
  const Case cases[] = {
      {"panel at the bottom", {0, 0, 1280, 752}, {364, 0, 916, 752}},
      {"panel on the left", {48, 0, 1232, 800}, {364, 0, 916, 800}},
      {"panel at the top", {0, 48, 1280, 752}, {364, 48, 916, 752}},
      {"panel on the right", {0, 0, 1232, 800}, {316, 0, 916, 800}},
      {"monitor right of another", {1920, 0, 1280, 1024}, {2284, 0, 916, 1024}},
      // Narrower than the window: capped at the work area, nothing off screen.
      {"800 px screen", {0, 0, 800, 600}, {0, 0, 800, 600}},
      {"800 px screen, panel on the right", {0, 0, 752, 600}, {0, 0, 752, 600}},
      {"800 px screen, panel on the left", {48, 0, 752, 600}, {48, 0, 752, 600}},
      {"exactly the window's width", {0, 0, 916, 700}, {0, 0, 916, 700}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window.monitors = {{c.workArea, true}};
    window.placed.clear();
    // A fresh form for each case, so each case places the window exactly once.
    nolva::TNolvaFrm frm({window, panel, browser, clock, pump, timer, retry}, {}, {},
                         Utf8(PagePath()));
    frm.FormShow();
    EXPECT_EQ(window.placed, std::vector<Rect>{c.frame});
  }
  EXPECT_EQ(window.caption, "Eu sunt Nolva!");
  EXPECT_EQ(panel.caption, "Asteapta!   Initializare Microsoft Edge...");
}

// The primary flag wins wherever it stands. With none flagged, the first monitor counts, and an
// empty list gives an empty rectangle.
TEST(PrimaryWorkArea, IsThePrimaryMonitorsOrElseTheFirst) {
  const Rect a{0, 0, 1920, 1040};
  const Rect b{1920, 0, 1280, 1024};
  EXPECT_EQ(nolva::PrimaryWorkArea({{a, false}, {b, true}}), b);
  EXPECT_EQ(nolva::PrimaryWorkArea({{a, true}, {b, false}}), a);
  EXPECT_EQ(nolva::PrimaryWorkArea({{b, false}, {a, false}}), b);
  EXPECT_EQ(nolva::PrimaryWorkArea({}), Rect{});
}

// With no frame known at show time, the width is the client's 914 alone, at x 1280 - 914 = 366.
// Once a frame of 2 and 2 is known, the width becomes 918 at x 362, and it is placed a single time
// however often the frame is reported.
TEST_F(NolvaForm, DocksAgainOnceWhenTheFrameTurnsOutDifferent) {
  window.frame = {};  // not known before mapping
  Form().FormShow();
  window.frame = {2, 2, 24, 4};
  Form().FormFrameKnown();
  Form().FormFrameKnown();  // later reports change nothing
  EXPECT_EQ(window.placed, (std::vector<Rect>{{366, 0, 914, 752}, {362, 0, 918, 752}}));

  // The same frame as assumed: no second placement.
  window.placed.clear();
  nolva::TNolvaFrm other({window, panel, browser, clock, pump, timer, retry}, {}, {},
                         Utf8(PagePath()));
  other.FormShow();
  other.FormFrameKnown();
  EXPECT_EQ(window.placed.size(), 1u);
}

// The web view exists once the first pending messages are handled, so the wait ends after one
// pump. The page then goes out as the empty navigation followed by the page file, which is written
// with three leading bytes and the qze line ended by CR LF.
TEST_F(NolvaForm, ReadyWithTheFirstMessageLoadsThePageAtOnce) {
  pump.onPump = [&](int) { browser.exists = true; };
  Form().QZE = true;
  Form().HolvexEditFormActivate();

  EXPECT_EQ(pump.pumps, 1);
  EXPECT_EQ(browser.navigations, (std::vector<std::string>{"", Utf8(PagePath())}));
  EXPECT_EQ(ReadFile(PagePath()),
            "\xEF\xBB\xBF"
            "qze\r\n");
  // Once the page is shown, the panel moves to the bottom and carries the disclaimer in the
  // ordinary color.
  EXPECT_EQ(panel.align, PanelAlign::Bottom);
  EXPECT_EQ(panel.caption, nolva::kDisclaimerText);
  EXPECT_EQ(panel.color, nolva::kPanelTextColor);
}

// QZE false picks the second template, qzc.
TEST_F(NolvaForm, EditionChoosesTheTemplate) {
  browser.exists = true;
  Form().QZE = false;
  Form().InitNolva();
  EXPECT_EQ(ReadFile(PagePath()),
            "\xEF\xBB\xBF"
            "qzc\r\n");
}

// On a quiet desktop the pump jumps straight to each deadline: one pump for what was pending, then
// one per second for ten seconds, 11 in all. Afterwards the error stays up in red at the top, the
// engine is told to give up, and the folder is left empty.
TEST_F(NolvaForm, AWebViewThatNeverComesUpEndsTheWaitAfterTenSecondsWithTheRedError) {
  pump.every.reset();  // a quiet desktop
  Form().InitNolva();

  EXPECT_EQ(clock.now - std::chrono::steady_clock::time_point{}, 10s);
  EXPECT_EQ(pump.pumps, 11) << "what was pending, then asleep but for a look at the engine "
                               "each second";
  EXPECT_EQ(panel.caption,
            "Error: Microsoft Edge inactiv!   Copiati WebView2Loader.dll in foldeul curent al "
            "aplicatiei...");
  EXPECT_EQ(panel.color, 0xFF0000u);
  EXPECT_EQ(panel.align, PanelAlign::Top);
  EXPECT_EQ(browser.navigations, std::vector<std::string>{""});
  EXPECT_TRUE(browser.gaveUp) << "an engine coming up later stays unused";
  EXPECT_EQ(nolva::test::Entries(folder), std::vector<std::string>{}) << "no page, written or not";
}

// Pump n runs at n - 1 milliseconds. So pump 10000 comes at 9999 ms, just inside the ten-second
// limit, and the page loads.
TEST_F(NolvaForm, AWebViewJustInTimeIsUsedAndOneJustLateIsNot) {
  // Up at the last wake-up before the limit (one every millisecond, the
  // first at once).
  pump.onPump = [&](int n) { browser.exists = n == 10000; };
  Form().InitNolva();
  EXPECT_EQ(panel.caption, nolva::kDisclaimerText);

  // Up only after the wake-up that reaches the limit: too late.
  FakePanel latePanel;
  FakeBrowser lateBrowser;
  FakeClock lateClock;
  FakePump latePump{lateClock};
  // Here the web view exists only from pump 10002, but pump 10001 already lands at 10000 ms and
  // ends the wait. The form therefore shows the error and never sees the view.
  latePump.onPump = [&](int n) { lateBrowser.exists = n >= 10002; };
  nolva::TNolvaFrm late({window, latePanel, lateBrowser, lateClock, latePump, timer, retry}, {"a"},
                        {"b"}, Utf8(PagePath()));
  late.InitNolva();
  EXPECT_EQ(latePump.pumps, 10001);
  EXPECT_EQ(latePanel.color, nolva::kErrorTextColor);
}

// The ten seconds count from the last time the engine's CPU time grew, up to a 60-second cap. Work
// that stops at 25 s with the view never up ends at 25 + 10 = 35 s, and endless work ends at 60 s.
// A view that comes up at 30 s or 59 s ends the wait at that moment and loads.
TEST_F(NolvaForm, AnEngineThatKeepsWorkingIsWaitedForUntilItStopsOrTheCap) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::chrono::seconds worksUntil;  // its work stops then
    std::optional<std::chrono::seconds> upAt;
    bool loads;
    std::chrono::seconds waited;
  };
  const Case cases[] = {
      {"slow but working, up after the limit", 25s, 30s, true, 30s},
      {"working, then hung", 25s, std::nullopt, false, 35s},
      {"working without end", 1000s, std::nullopt, false, 60s},
      {"working without end, up just before the cap", 1000s, 59s, true, 59s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePanel casePanel;
    FakeBrowser caseBrowser;
    FakeClock caseClock;
    FakePump casePump{caseClock};
    casePump.every.reset();  // a quiet desktop
    const auto start = caseClock.now;
    // The engine's CPU time, in milliseconds, grows with the clock.
    caseBrowser.work = [&] {
      const milliseconds at = duration_cast<milliseconds>(caseClock.now - start);
      return static_cast<std::uint64_t>(std::min<milliseconds>(at, c.worksUntil).count());
    };
    // Checked on every pump, so the view counts as up from the first pump at or after upAt.
    casePump.onPump = [&](int) { caseBrowser.exists = c.upAt && caseClock.now - start >= *c.upAt; };
    nolva::TNolvaFrm caseForm({window, casePanel, caseBrowser, caseClock, casePump, timer, retry},
                              {"a"}, {"b"}, Utf8(PagePath()));
    caseForm.InitNolva();
    EXPECT_EQ(caseClock.now - start, c.waited);
    EXPECT_EQ(casePanel.caption == nolva::kDisclaimerText, c.loads) << casePanel.caption;
    EXPECT_EQ(caseBrowser.gaveUp, !c.loads);
    // One look per second plus the first one: 35 s of waiting allows at most 36 looks.
    EXPECT_LE(caseBrowser.looks, 1 + duration_cast<std::chrono::seconds>(c.waited).count())
        << "looks at the engine once a second at most";
  }
}

// The clock starts 23 h 59 min 55 s past its epoch, and the wait still ends exactly ten seconds
// later.
TEST_F(NolvaForm, TheWaitIsTenSecondsWhateverTheTimeOfDay) {
  // Started five seconds before midnight: a monotonic clock has no midnight,
  // so nothing wraps and the wait is still full.
  clock.now = std::chrono::steady_clock::time_point{23h + 59min + 55s};
  const auto start = clock.now;
  Form().InitNolva();
  EXPECT_EQ(clock.now - start, 10s);
}

// Whether the window is first shown or first activated, and however often either event repeats
// during or after the wait, the web view is asked for only once. That gives a single wait of three
// pumps and one page load.
TEST_F(NolvaForm, BeingShownOrActivatedStartsTheWebViewOnceWhicheverComesFirst) {
  enum Event { Shown, Activated };
  struct Case {
    const char* name;
    std::vector<Event> first;   // before the web view is asked for
    std::vector<Event> during;  // delivered by the wait's pumps
    std::vector<Event> after;
  };
  const Case cases[] = {
      // A window manager that leaves the focus where it was never activates it.
      {"shown, never activated", {Shown}, {}, {}},
      {"activated, never shown", {Activated}, {}, {}},
      {"shown, then activated during the wait", {Shown}, {Activated, Activated}, {Activated}},
      {"activated, then shown during the wait", {Activated}, {Shown}, {Shown, Activated}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh form and browser, and the pump count is reset, so the three
    // pumps belong to this case alone.
    form.reset();
    browser = FakeBrowser{};
    pump.pumps = 0;
    auto deliver = [&](const std::vector<Event>& events) {
      for (const Event e : events)
        e == Shown ? Form().FormShown() : Form().HolvexEditFormActivate();
    };
    // The middle events arrive inside the wait's first pump, while the wait is still running.
    pump.onPump = [&](int n) {
      if (n == 1) deliver(c.during);
      browser.exists = n == 3;
    };
    deliver(c.first);
    deliver(c.after);
    // isActive ends true in every case, even when the window was only shown.
    EXPECT_TRUE(Form().isActive);
    EXPECT_EQ(browser.navigations, (std::vector<std::string>{"", Utf8(PagePath())}));
    EXPECT_EQ(pump.pumps, 3);
  }
}

// FormShown alone starts the wait. A window manager that never activates the window still gets the
// ten-second bound and the red error.
TEST_F(NolvaForm, AShownWindowThatIsNeverActivatedStillEndsTheWaitWithTheRedError) {
  Form().FormShow();
  Form().FormShown();
  EXPECT_EQ(clock.now - std::chrono::steady_clock::time_point{}, 10s);
  EXPECT_EQ(panel.caption, nolva::kEngineErrorText);
  EXPECT_EQ(panel.color, nolva::kErrorTextColor);
}

// A close asked for during the wait returns false and hides the window at once. The real close
// follows, exactly once, after the wait has ended and the page has loaded.
TEST_F(NolvaForm, ACloseRequestDuringTheWaitHidesAndClosesOnceTheWaitIsOver) {
  EXPECT_TRUE(Form().FormCloseQuery());  // not waiting: closes at once
  pump.onPump = [&](int n) {
    if (n == 5) {
      EXPECT_FALSE(Form().FormCloseQuery());
      EXPECT_TRUE(window.hidden);
      EXPECT_EQ(window.closed, 0);
    }
    browser.exists = n == 20;
  };
  Form().InitNolva();
  EXPECT_EQ(pump.pumps, 20);  // the wait was not shortened
  EXPECT_EQ(panel.caption, nolva::kDisclaimerText);
  EXPECT_EQ(window.closed, 1);
}

// A directory at the page path makes the write fail. The caption names the path and the system's
// reason, and nothing but the empty navigation takes place.
TEST_F(NolvaForm, APageThatCannotBeWrittenShowsTheReasonInRedAndLoadsNothing) {
  browser.exists = true;
  fs::create_directory(PagePath());  // a folder in the way of the page
  Form().InitNolva();
  EXPECT_EQ(panel.caption,
            "Cannot create file \"" + Utf8(PagePath()) + "\". " +
                nolva::test::SystemReason(nolva::test::WriteProblem::FolderInTheWay));
  EXPECT_EQ(panel.color, nolva::kErrorTextColor);
  EXPECT_EQ(browser.navigations, std::vector<std::string>{""});
}

// The module address the templates import; the tests match the form's reports against it.
constexpr const char* kWidget = "https://cdn.jsdelivr.net/npm/@agent-embed/js@latest/dist/web.js";

// The address is taken from between the quotes of the import line, wherever that line stands in
// the template. A template with no import gives an empty string.
TEST(WidgetModuleAddress, IsTheImportOfTheTemplate) {
  EXPECT_EQ(nolva::WidgetModuleAddress({"<script type=\"module\">", "",
                                        std::string("  import Agent from '") + kWidget + "'"}),
            kWidget);
  EXPECT_EQ(nolva::WidgetModuleAddress({"<p>no widget</p>"}), "");
}

// A form whose web view is already up and whose qze template imports the widget. InitNolva
// therefore writes and loads the page at once and registers the form for the browser's events.
class LoadedPage : public NolvaForm {
 protected:
  LoadedPage() {
    browser.exists = true;
    form = std::make_unique<nolva::TNolvaFrm>(
        nolva::NolvaComponents{window, panel, browser, clock, pump, timer, retry},
        nolva::page::Lines{std::string("import Agent from '") + kWidget + "'"},
        nolva::page::Lines{}, Utf8(PagePath()));
    form->QZE = true;
    form->InitNolva();
  }
};

// Every load starts the widget start bound on timer. Any of four failures turns the panel red and
// stops the bound. Only WidgetStarted for the current load brings the disclaimer back, because a
// module that has merely arrived has not run yet.
TEST_F(LoadedPage, AWidgetThatCannotLoadIsShownInRedUntilItStarts) {
  ASSERT_EQ(browser.events, form.get());
  nolva::platform::PageLoad load = 1;
  browser.events->PageLoadStarted(load);
  // A report about some other resource leaves the panel as it is.
  browser.events->PageResourceFinished(load, "https://cdn.jsdelivr.net/other.js", false);
  EXPECT_EQ(panel.caption, nolva::kDisclaimerText);  // not the widget: ignored

  struct Case {
    const char* name;
    std::function<void()> fail;
  };
  const Case failures[] = {
      {"module not loaded", [&] { browser.events->PageResourceFinished(load, kWidget, false); }},
      {"module loaded but failed to run", [&] { browser.events->WidgetFailed(load); }},
      {"widget not alive within the bound", [&] { timer.Fire(); }},
      {"page itself not shown", [&] { browser.events->PageLoadFailed(); }},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    browser.events->PageLoadStarted(++load);  // F5
    EXPECT_EQ(timer.pending, nolva::kWidgetStartLimit);
    c.fail();
    EXPECT_NE(panel.caption, nolva::kDisclaimerText);
    EXPECT_EQ(panel.color, nolva::kErrorTextColor);
    EXPECT_FALSE(timer.pending) << "one notice per load";

    browser.events->PageLoadStarted(++load);
    browser.events->PageResourceFinished(load, kWidget, true);
    EXPECT_EQ(panel.color, nolva::kErrorTextColor) << "a module that arrived has not run yet";
    browser.events->WidgetStarted(load);
    EXPECT_EQ(panel.caption, nolva::kDisclaimerText);
    EXPECT_EQ(panel.color, nolva::kPanelTextColor);
    EXPECT_FALSE(timer.pending);
  }
}

// FormCreate only prepares the engine with the widget's address. Nothing is written, navigated or
// captioned until the window is shown, even though the web view already exists.
TEST_F(NolvaForm, TheEngineStartsEarlyButTheWaitAndThePageStillBeginAtTheFirstShowOrActivation) {
  form = std::make_unique<nolva::TNolvaFrm>(
      nolva::NolvaComponents{window, panel, browser, clock, pump, timer, retry},
      nolva::page::Lines{std::string("import Agent from '") + kWidget + "'"}, nolva::page::Lines{},
      Utf8(PagePath()));
  form->QZE = true;
  form->FormCreate();
  EXPECT_EQ(browser.prepared, std::vector<std::string>{kWidget});
  browser.exists = true;  // up before the window is
  EXPECT_TRUE(browser.navigations.empty());
  EXPECT_FALSE(fs::exists(PagePath())) << "nothing written before the start-up";
  EXPECT_EQ(panel.caption, "");

  form->FormShow();
  form->FormShown();
  EXPECT_EQ(pump.pumps, 1) << "ready at the first look";
  EXPECT_EQ(browser.navigations, (std::vector<std::string>{"", Utf8(PagePath())}));
  EXPECT_EQ(panel.caption, nolva::kDisclaimerText);
}

// Each failed try arms retry with the next step: 5, 10, 30, then 60 seconds, staying at 60. Firing
// it reloads, and the new load clears the pending try until its own bound runs out. Once the
// widget starts nothing is retried, and a later failure begins again from 5 seconds.
TEST_F(LoadedPage, AWidgetThatCouldNotLoadIsTriedAgainLessAndLessOften) {
  nolva::platform::PageLoad load = 1;
  browser.events->PageLoadStarted(load);
  browser.events->PageResourceFinished(load, kWidget, false);  // offline at start
  const std::chrono::milliseconds steps[] = {5s, 10s, 30s, 60s, 60s};
  for (const auto step : steps) {
    EXPECT_EQ(panel.color, nolva::kErrorTextColor);
    ASSERT_EQ(retry.pending, step);
    const int reloads = browser.reloads;
    clock.now += step;
    retry.Fire();
    EXPECT_EQ(browser.reloads, reloads + 1);
    browser.events->PageLoadStarted(++load);
    EXPECT_FALSE(retry.pending) << "one try at a time";
    timer.Fire();  // the CDN does not answer: the widget's bound is over
  }
  // Back: the chat and the disclaimer without a key press, and no more tries.
  retry.Fire();
  browser.events->PageLoadStarted(++load);
  browser.events->WidgetStarted(load);
  EXPECT_EQ(panel.caption, nolva::kDisclaimerText);
  EXPECT_FALSE(retry.pending);
  browser.events->NetworkAvailable();
  EXPECT_FALSE(retry.pending);
  const int reloads = browser.reloads;
  browser.events->NetworkAvailable();
  EXPECT_EQ(browser.reloads, reloads) << "a page that runs is never tried again";

  // The next outage starts from the first step; the network coming back
  // tries at once, but not again before the first step is over.
  browser.events->WidgetFailed(load);
  EXPECT_EQ(retry.pending, 5s);
  clock.now += 1s;
  browser.events->NetworkAvailable();
  EXPECT_EQ(browser.reloads, reloads + 1);
  browser.events->PageLoadStarted(++load);
  browser.events->WidgetFailed(load);
  clock.now += 1s;
  browser.events->NetworkAvailable();
  EXPECT_EQ(browser.reloads, reloads + 1) << "too soon after the last try";
  EXPECT_EQ(retry.pending, 10s);
}

// The start bound runs only while no bytes arrive and restarts from the last arrival. A widget
// that has started is not judged again.
TEST_F(LoadedPage, APageStillReceivingIsNeverJudgedNorCutShort) {
  nolva::platform::PageLoad load = 1;
  browser.events->PageLoadStarted(load);
  browser.events->PageReceiving(load, true);  // the module trickles in
  EXPECT_FALSE(timer.pending) << "no bound while bytes arrive";
  browser.events->PageReceiving(load, false);
  EXPECT_EQ(timer.pending, nolva::kWidgetStartLimit) << "silence counts from the last arrival";
  browser.events->PageReceiving(load, true);
  browser.events->WidgetStarted(load);
  browser.events->PageReceiving(load, false);
  EXPECT_FALSE(timer.pending) << "a widget that runs is not judged again";
  EXPECT_EQ(panel.caption, nolva::kDisclaimerText);

  // A failure while the page still receives: the try waits for the load to
  // end instead of cutting it.
  browser.events->PageLoadStarted(++load);
  browser.events->PageReceiving(load, true);
  browser.events->WidgetFailed(load);
  EXPECT_EQ(panel.color, nolva::kErrorTextColor);
  const int reloads = browser.reloads;
  retry.Fire();
  browser.events->NetworkAvailable();
  EXPECT_EQ(browser.reloads, reloads);
  browser.events->PageReceiving(load - 1, false);  // an earlier document's
  EXPECT_EQ(browser.reloads, reloads);
  browser.events->PageReceiving(load, false);
  EXPECT_EQ(browser.reloads, reloads + 1);
  EXPECT_FALSE(timer.pending) << "the failed document is not judged again";
}

// A page that failed to show is not retried. More crashes than kMaxRestartsPerMinute end in the
// crashing text with no retry armed.
TEST_F(LoadedPage, APageThatCannotBeShownOrKeepsCrashingIsNotTriedAgain) {
  browser.events->PageLoadStarted(1);
  browser.events->PageLoadFailed();
  EXPECT_FALSE(retry.pending);
  for (int i = 0; i <= nolva::kMaxRestartsPerMinute; ++i) browser.events->WebProcessTerminated();
  EXPECT_EQ(panel.caption, nolva::kWebViewCrashingText);
  EXPECT_FALSE(retry.pending);
}

// Reports tagged with an earlier load number are ignored. After F5, the old document's failures
// change nothing and its start does not stop the new bound.
TEST_F(LoadedPage, ReportsOfAnEarlierDocumentDoNotCountForTheNewOne) {
  browser.events->PageLoadStarted(1);
  browser.events->PageLoadStarted(2);  // F5 while the module was still loading
  // The first document's module, cut short, and its watcher, late.
  browser.events->PageResourceFinished(1, kWidget, false);
  browser.events->WidgetFailed(1);
  EXPECT_EQ(panel.caption, nolva::kDisclaimerText);
  EXPECT_EQ(panel.color, nolva::kPanelTextColor);
  browser.events->WidgetStarted(1);
  EXPECT_EQ(timer.pending, nolva::kWidgetStartLimit) << "the new document's bound still runs";
  browser.events->WidgetStarted(2);
  EXPECT_FALSE(timer.pending);
}

// The web view gets the written bytes themselves, not a later read of the file, and they begin
// with the same three leading bytes.
TEST_F(LoadedPage, TheWindowShowsTheBytesItWroteWhateverTheFileHoldsLater) {
  EXPECT_EQ(browser.navigations, (std::vector<std::string>{"", Utf8(PagePath())}));
  EXPECT_EQ(browser.bytes, ReadFile(PagePath()));
  EXPECT_EQ(browser.bytes.substr(0, 3), "\xEF\xBB\xBF");
}

// NavigateToPage answering false shows the page failure text in red.
TEST_F(NolvaForm, APageTheWebViewCannotShowIsReportedInRed) {
  browser.exists = true;
  browser.pageLoads = false;
  Form().InitNolva();
  EXPECT_EQ(panel.caption, nolva::kPageFailedText);
  EXPECT_EQ(panel.color, nolva::kErrorTextColor);
}

// Crashes 5 s apart are each restarted by a reload, up to kMaxRestartsPerMinute times. The next
// crash within that minute is only reported, and restarts resume once the minute has passed.
TEST_F(LoadedPage, ACrashedWebProcessIsRestartedAFewTimesAMinuteThenReportedInRed) {
  for (int i = 0; i < nolva::kMaxRestartsPerMinute; ++i) {
    clock.now += 5s;
    browser.events->WebProcessTerminated();
  }
  EXPECT_EQ(browser.reloads, nolva::kMaxRestartsPerMinute);
  EXPECT_EQ(panel.caption, nolva::kDisclaimerText);

  clock.now += 5s;
  browser.events->WebProcessTerminated();
  EXPECT_EQ(browser.reloads, nolva::kMaxRestartsPerMinute);
  EXPECT_EQ(panel.caption, nolva::kWebViewCrashingText);
  EXPECT_EQ(panel.color, nolva::kErrorTextColor);

  // A user's reload that brings the widget back clears the message.
  browser.events->PageLoadStarted(7);
  browser.events->WidgetStarted(7);
  EXPECT_EQ(panel.caption, nolva::kDisclaimerText);

  // A minute after the first restarts, a crash is restarted again.
  clock.now += 1min;
  browser.events->WebProcessTerminated();
  EXPECT_EQ(browser.reloads, nolva::kMaxRestartsPerMinute + 1);
}

// F5 reaches the window, which decides: a plain reload for a page that
// answers; for one that stopped answering, its process ended first. The
// window tells a hung page in red only after a few seconds of it.
TEST_F(LoadedPage, F5GoesThroughTheWindowAndEndsAHungWebProcessFirst) {
  browser.events->PageLoadStarted(1);
  browser.events->WidgetStarted(1);
  // A page that still answers gets a plain reload, with no process ended.
  browser.events->UserReload();
  EXPECT_EQ(browser.calls, "R");
  browser.events->PageLoadStarted(2);
  browser.events->WidgetStarted(2);

  // Unresponsiveness only arms kHungNoticeAfter on timer, and the hung text appears when that
  // fires. The next F5 ends the web process before reloading, giving E then R, and brings the
  // disclaimer back in the ordinary color.
  browser.events->WebProcessResponsive(2, false);
  EXPECT_EQ(panel.caption, nolva::kDisclaimerText) << "busy for a moment is not hung";
  EXPECT_EQ(timer.pending, nolva::kHungNoticeAfter);
  timer.Fire();
  EXPECT_EQ(panel.caption, nolva::kWebViewHungText);
  EXPECT_EQ(panel.color, nolva::kErrorTextColor);
  browser.events->UserReload();
  EXPECT_EQ(browser.calls, "RER");
  EXPECT_EQ(panel.caption, nolva::kDisclaimerText);
  EXPECT_EQ(panel.color, nolva::kPanelTextColor);
}

// A trailing separator on the folder is not doubled, for either separator.
TEST(PageFilePath, JoinsTheFolderWithOneSeparator) {
  EXPECT_EQ(nolva::PageFilePath("/opt/host", '/'), "/opt/host/Nolva.html");
  EXPECT_EQ(nolva::PageFilePath("/opt/host/", '/'), "/opt/host/Nolva.html");
  EXPECT_EQ(nolva::PageFilePath("/", '/'), "/Nolva.html");
  EXPECT_EQ(nolva::PageFilePath("C:\\Gazda", '\\'), "C:\\Gazda\\Nolva.html");
  EXPECT_EQ(nolva::PageFilePath("C:\\", '\\'), "C:\\Nolva.html");
}

}  // namespace
