/*
 * Tests of the browser's rules, driven with explicit time points instead of a clock. PageAddress
 * tells whether an address is the page, ignoring escapes and a fragment. BrowserPolicy decides
 * navigations, commits, responses and downloads from what the program asked to load, from user
 * activations and from key presses. An activation lets at most one address out while it is fresh,
 * and a new document clears whatever was left. The other tests cover key commands, zoom steps,
 * wheel steps, the restart budget and the permission queue.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrowserPolicy.h"

namespace {

using namespace std::chrono_literals;
using nolva::BrowserPolicy;
using nolva::Navigation;
using nolva::NavigationDecision;
using nolva::PageAddress;
using nolva::Verdict;

// t0 is a fixed point one hour after the clock's epoch; every test time is an offset from it.
constexpr const char* kPage = "file:///opt/gazda/Nolva.html";
const nolva::TimePoint t0 = nolva::TimePoint{} + 1h;

// The expected decisions; only OpenOutside carries an address, the one to hand outside.
NavigationDecision Allow() {
  return {Verdict::Allow, {}};
}
NavigationDecision Refuse() {
  return {Verdict::Refuse, {}};
}
NavigationDecision Out(std::string address) {
  return {Verdict::OpenOutside, std::move(address)};
}

// The page's escapes are decoded before comparing, so %C3%A2 and %20 match a literal â and a
// blank. Letter case counts unless ignoreCase is set; with it, Î matches î but Ă does not match ă.
// An escaped NUL makes a different address, and an empty page matches nothing, not even an empty
// address.
TEST(PageAddress, NamesThePageWhateverItsEscapesAndFragment) {
  struct Case {
    const char* page;
    bool ignoreCase;
    const char* uri;
    bool is;
  };
  const Case cases[] = {
      {"file:///opt/g%C3%A2z%20da/Nolva.html", false, "file:///opt/gâz da/Nolva.html", true},
      {kPage, false, "file:///opt/gazda/Nolva.html#sus", true},
      {kPage, false, "file:///opt/gazda/nolva.html", false},
      {kPage, false, "file:///opt/gazda/Nolva.html.bak", false},
      {"file:///C:/Gazd%C4%83/Nolva.html", true, "file:///c:/GAZDĂ/NOLVA.HTML", false},
      {"file:///C:/Gazda%C3%8E/Nolva.html", true, "file:///c:/gazdaî/nolva.html", true},
      {"file:///C:/Gazda/Nolva.html", true, "file:///C:/Gazda/Nolva.html%00", false},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageAddress(c.page, c.ignoreCase).Is(c.uri), c.is) << c.page << " " << c.uri;
  }
  // Only an address that carries a fragment is a fragment of the page; the bare page is not.
  EXPECT_TRUE(PageAddress(kPage, false).IsFragmentOf("file:///opt/gazda/Nolva.html#x"));
  EXPECT_FALSE(PageAddress(kPage, false).IsFragmentOf(kPage));
}

// Every Policy test starts after the program's first load of the page. Two navigations to it pass,
// then DocumentLoading marks the new document, leaving no load of the program's own pending.
class Policy : public ::testing::Test {
 protected:
  Policy() {
    policy.SetPage(PageAddress(kPage, false));
    policy.OwnLoadRequested(2);
    EXPECT_EQ(policy.DecideNavigation({kPage}, t0), Allow());
    EXPECT_EQ(policy.DecideNavigation({kPage}, t0), Allow());
    policy.DocumentLoading();
  }
  BrowserPolicy policy;
};

TEST_F(Policy, OnlyTheProgramsOwnLoadsReachThePage) {
  struct Case {
    const char* name;
    Navigation navigation;
    NavigationDecision want;
  };
  // With no activation, everything here is refused except an in-page move that the engine flags as
  // one, and a navigation whose main frame is unknown. That one is allowed now and stopped at its
  // response below.
  const Case cases[] = {
      {"a script reloading the page", {kPage}, Refuse()},
      {"a script loading the file with a query", {std::string(kPage) + "?x"}, Refuse()},
      {"a script going elsewhere, main frame known",
       {"https://example.org/", false, false, false, true},
       Refuse()},
      {"the same, frame unknown: judged at response", {"https://example.org/"}, Allow()},
      {"an engine page", {"about:blank"}, Refuse()},
      {"a local file", {"file:///etc/passwd"}, Refuse()},
      {"a move within the page", {std::string(kPage) + "#sus", false, true}, Allow()},
      {"a script moving within the page", {std::string(kPage) + "#sus"}, Refuse()},
      {"a link away, no click", {"https://example.org/", false, true}, Refuse()},
      {"a new window, no click", {"https://example.org/", true}, Refuse()},
      {"a gesture alone, no activation", {"https://example.org/", true, false, true}, Refuse()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy.DecideNavigation(c.navigation, t0), c.want) << c.name;
  }
  // A response from elsewhere and a commit of about:blank are refused, while the page with a
  // fragment may commit.
  EXPECT_FALSE(policy.MainFrameResponseAllowed("https://example.org/"));
  EXPECT_FALSE(policy.CommitAllowed("about:blank"));
  EXPECT_TRUE(policy.CommitAllowed(std::string(kPage) + "#sus"));
}

// One activation lets out the first address asked for within its window: the mailto passes at 10
// ms. The forty repeats and the click at 800 ms are refused because the activation is spent.
TEST_F(Policy, OneActivationLetsOneAddressOutWhileItIsFresh) {
  const Navigation click{"https://example.org/a", false, true, true};
  const Navigation open{"mailto:nolva@example.org", true, false, true};

  policy.UserActivated(t0);
  EXPECT_EQ(policy.DecideNavigation(open, t0 + 10ms), Out("mailto:nolva@example.org"));
  for (int i = 0; i < 40; ++i) EXPECT_EQ(policy.DecideNavigation(open, t0 + 20ms), Refuse());
  EXPECT_EQ(policy.DecideNavigation(click, t0 + 800ms), Refuse());

  policy.UserActivated(t0 + 2s);
  // Just over a second after the activation is already too late.
  EXPECT_EQ(policy.DecideNavigation(click, t0 + 3s + 1ms), Refuse()) << "too late";
  policy.UserActivated(t0 + 4s);
  EXPECT_EQ(policy.DecideNavigation({"javascript:alert(1)", true, false, true}, t0 + 4s), Refuse());
  EXPECT_EQ(policy.DecideNavigation(click, t0 + 4s), Out("https://example.org/a"))
      << "a refused address does not use the activation up";
  policy.UserActivated(t0 + 5s);
  // An activation not yet used is dropped once a new document starts loading.
  policy.DocumentLoading();
  EXPECT_EQ(policy.DecideNavigation(click, t0 + 5s), Refuse()) << "gone with the document";
}

// A download goes out only for the address that an activated navigation let through, and only
// once. With the second argument true, a fresh activation alone is enough.
TEST_F(Policy, OnlyADownloadTheUserStartedGoesOutAndOnlyOnce) {
  const std::string file = "https://cdn.example.org/fisier.pdf";
  policy.UserActivated(t0);
  EXPECT_EQ(policy.DecideDownload(file, false, t0), Refuse()) << "not asked for";
  EXPECT_EQ(policy.DecideNavigation({file, false, false, true}, t0), Allow());  // in a frame
  EXPECT_EQ(policy.DecideDownload(file, false, t0), Out(file));
  policy.UserActivated(t0 + 1s);
  EXPECT_EQ(policy.DecideDownload(file, false, t0 + 1s), Refuse()) << "the click was used";
  policy.UserActivated(t0 + 2s);
  EXPECT_EQ(policy.DecideDownload(file, true, t0 + 2s), Out(file));
}

// Before SetPage the engine's first page may load and commit, but a new window is still refused.
TEST(BrowserPolicy, BeforeThePageTheEnginesFirstPageLoadsButNoWindowOpens) {
  BrowserPolicy policy;
  EXPECT_EQ(policy.DecideNavigation({"about:blank"}, t0), Allow());
  EXPECT_TRUE(policy.CommitAllowed("about:blank"));
  EXPECT_EQ(policy.DecideNavigation({"https://example.org/", true}, t0), Refuse());
}

// A second request replaces the first rather than adding to it: two navigations pass, not four,
// and after the document starts the page is refused.
TEST_F(Policy, AnOwnLoadThatNeverStartedLeavesNothingForThePage) {
  policy.OwnLoadRequested(2);  // F5, cut short by the next one
  policy.OwnLoadRequested(2);
  EXPECT_EQ(policy.DecideNavigation({kPage}, t0), Allow());
  EXPECT_EQ(policy.DecideNavigation({kPage}, t0), Allow());
  policy.DocumentLoading();
  EXPECT_EQ(policy.DecideNavigation({kPage}, t0), Refuse()) << "the page reloading itself";
}

// A load asked for by address passes once, only for that exact address, fragment included.
// DocumentLoading then clears it, and an address other than the page never counts as the program's
// own.
TEST_F(Policy, AnOwnLoadByAddressPassesOnceWithItsFragmentAndNoneOutlivesItsDocument) {
  const std::string end = std::string(kPage) + "#end";
  struct Case {
    const char* name;
    std::string asked;  // what the program asked the engine to load
    std::string starts;
    NavigationDecision want;
  };
  const Case cases[] = {
      {"the page", kPage, kPage, Allow()},
      {"a reload of the page with its fragment", end, end, Allow()},
      {"another fragment than the one asked", end, std::string(kPage) + "#sus", Refuse()},
      {"no fragment where one was asked", end, kPage, Refuse()},
      {"a fragment where none was asked", kPage, end, Refuse()},
  };
  for (const auto& c : cases) {
    policy.OwnLoadRequested(c.asked);
    EXPECT_EQ(policy.IsOwnLoad(c.starts), c.want == Allow()) << c.name;
    EXPECT_EQ(policy.DecideNavigation({c.starts}, t0), c.want) << c.name;
    EXPECT_EQ(policy.DecideNavigation({c.starts}, t0), Refuse()) << c.name << ", once only";
    policy.DocumentLoading();
    EXPECT_EQ(policy.DecideNavigation({c.asked}, t0), Refuse()) << c.name << ", nothing left";
  }
  policy.OwnLoadRequested("https://example.org/");
  EXPECT_FALSE(policy.IsOwnLoad("https://example.org/")) << "only the page is ever the program's";
}

// F5 reloads only without modifiers, and Ctrl+R only without Shift. Ctrl+Plus zooms in with or
// without Shift, but Alt cancels it; Ctrl+0 resets only without Shift.
TEST(CommandForKey, TheWindowsKeysAndNoOthers) {
  using nolva::Key;
  using nolva::KeyCommand;
  struct Case {
    Key key;
    nolva::KeyModifiers modifiers;
    KeyCommand want;
  };
  const Case cases[] = {
      {Key::F5, {}, KeyCommand::Reload},
      {Key::F5, {.control = true}, KeyCommand::Nothing},
      {Key::R, {.control = true}, KeyCommand::Reload},
      {Key::R, {.control = true, .shift = true}, KeyCommand::Nothing},
      {Key::R, {}, KeyCommand::Nothing},
      {Key::Plus, {.control = true}, KeyCommand::ZoomIn},
      {Key::Plus, {.control = true, .shift = true}, KeyCommand::ZoomIn},
      {Key::Plus, {.control = true, .alt = true}, KeyCommand::Nothing},
      {Key::Minus, {.control = true}, KeyCommand::ZoomOut},
      {Key::Zero, {.control = true}, KeyCommand::ZoomReset},
      {Key::Zero, {.control = true, .shift = true}, KeyCommand::Nothing},
      {Key::Enter, {.control = true}, KeyCommand::Nothing},
      {Key::Other, {.control = true}, KeyCommand::Nothing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nolva::CommandForKey(c.key, c.modifiers), c.want) << static_cast<int>(c.key);
  }
}

// Enter or Space activates the page only with no modifier or with Shift alone, and only when the
// focus is known not to be editable.
TEST(ActivatesPage, EnterAndSpaceAloneOrWithShiftAndNotTyped) {
  using nolva::FocusKind;
  using nolva::Key;
  struct Case {
    Key key;
    nolva::KeyModifiers modifiers;
    FocusKind focus;
    bool want;
  };
  const Case cases[] = {
      {Key::Enter, {}, FocusKind::Other, true},
      {Key::Space, {.shift = true}, FocusKind::Other, true},
      {Key::Enter, {.control = true}, FocusKind::Other, false},
      {Key::Space, {.alt = true}, FocusKind::Other, false},
      {Key::Other, {}, FocusKind::Other, false},     // typed text
      {Key::Enter, {}, FocusKind::Editable, false},  // sends a message
      {Key::Space, {}, FocusKind::Editable, false},  // separates words
      {Key::Enter, {}, FocusKind::Unknown, false},   // may be typed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nolva::ActivatesPage(c.key, c.modifiers, c.focus), c.want)
        << static_cast<int>(c.key) << " " << static_cast<int>(c.focus);
  }
}

// Each press is decided at once, so it spends whatever it authorised. An Enter in a text box
// taints later Enters even after the page moves the focus away. Only a Tab or a click clears that
// taint.
TEST_F(Policy, KeysCountOnlyOnAFocusTheUserChose) {
  using nolva::FocusKind;
  using nolva::Key;
  const Navigation link{"https://example.org/a", false, true, true};
  const auto press = [&](Key key, FocusKind focus, nolva::TimePoint at) {
    policy.KeyPressed(key, {}, focus, at);
    return policy.DecideNavigation(link, at);
  };
  EXPECT_EQ(press(Key::Enter, FocusKind::Other, t0), Out("https://example.org/a"));
  EXPECT_EQ(press(Key::Enter, FocusKind::Editable, t0 + 1s), Refuse());
  EXPECT_EQ(press(Key::Enter, FocusKind::Other, t0 + 2s), Refuse())
      << "the page moved the focus out of the text box";
  EXPECT_EQ(press(Key::Tab, FocusKind::Editable, t0 + 3s), Refuse());
  EXPECT_EQ(press(Key::Enter, FocusKind::Other, t0 + 4s), Out("https://example.org/a"))
      << "the user moved it";
  policy.KeyPressed(Key::Space, {}, FocusKind::Editable, t0 + 5s);
  policy.UserActivated(t0 + 6s);
  EXPECT_EQ(press(Key::Enter, FocusKind::Other, t0 + 8s), Out("https://example.org/a"))
      << "after a click";

  // A text box the page draws itself: the engine sees no editable field,
  // but the user types all the same.
  for (const Key typed : {Key::Character, Key::R, Key::Zero}) {
    // Unmodified typing keys on a non-editable focus taint Space and Enter the same way, until a
    // Tab.
    policy.UserActivated(t0 + 9s);
    policy.KeyPressed(typed, {}, FocusKind::Other, t0 + 11s);
    EXPECT_EQ(press(Key::Space, FocusKind::Other, t0 + 11s), Refuse());
    EXPECT_EQ(press(Key::Enter, FocusKind::Other, t0 + 11s), Refuse());
  }
  EXPECT_EQ(press(Key::Tab, FocusKind::Other, t0 + 12s), Refuse());
  EXPECT_EQ(press(Key::Enter, FocusKind::Other, t0 + 12s), Out("https://example.org/a"));
  // Commands and keys that type nothing are no typing.
  policy.KeyPressed(Key::R, {.control = true}, FocusKind::Other, t0 + 13s);
  policy.KeyPressed(Key::Other, {}, FocusKind::Other, t0 + 13s);  // an arrow
  // Ctrl+R and a key that types nothing leave the taint clear, so Space opens the link.
  EXPECT_EQ(press(Key::Space, FocusKind::Other, t0 + 13s), Out("https://example.org/a"));
}

// What went before an Enter on a link (the focus the user gave it with a
// click two seconds before): a held key's repeats and pastes lend nothing.
TEST(BrowserPolicy, AHeldKeyIsOnePressAndAPasteIsTyping) {
  using nolva::FocusKind;
  using nolva::Key;
  using nolva::KeyModifiers;
  // One key press before the Enter; repeat marks a key held down.
  struct Press {
    Key key;
    KeyModifiers modifiers = {};
    bool repeat = false;
  };
  struct Case {
    const char* name;
    std::vector<Press> before;
    bool enterRepeats;   // the Enter itself is a repeat
    bool pointerPasted;  // the middle button pasted before it
    bool opens;
  };
  // Repeats never activate. Pasting by Ctrl+V, Ctrl+Shift+V, Shift+Insert, the paste key, a typed
  // v or the middle button counts as typing. Insert alone and Ctrl+Insert do not, and a Tab
  // afterwards, even a repeated one, clears the taint.
  const Case cases[] = {
      {"Enter", {}, false, false, true},
      {"Enter repeated", {}, true, false, false},
      {"Enter repeated after its own press",
       {{Key::Enter}, {Key::Enter, {}, true}},
       true,
       false,
       false},
      {"Ctrl+V", {{Key::V, {.control = true}}}, false, false, false},
      {"Ctrl+Shift+V", {{Key::V, {.control = true, .shift = true}}}, false, false, false},
      {"Shift+Insert", {{Key::Insert, {.shift = true}}}, false, false, false},
      {"the paste key", {{Key::Paste}}, false, false, false},
      {"a typed v", {{Key::V}}, false, false, false},
      {"a middle-button paste", {}, false, true, false},
      {"Insert alone", {{Key::Insert}}, false, false, true},
      {"Ctrl+Insert, a copy", {{Key::Insert, {.control = true}}}, false, false, true},
      {"Ctrl+V, then Tab", {{Key::V, {.control = true}}, {Key::Tab}}, false, false, true},
      {"a repeated Tab", {{Key::Character}, {Key::Tab, {}, true}}, false, false, true},
  };
  const Navigation link{"https://example.org/a", false, true, true};
  // Each case gets a fresh policy with its activation at t0, so only the Enter at three seconds
  // can open the link.
  for (const auto& c : cases) {
    BrowserPolicy p;
    p.SetPage(PageAddress(kPage, false));
    p.UserActivated(t0);
    for (const auto& press : c.before) {
      p.KeyPressed(press.key, press.modifiers, FocusKind::Other, t0 + 2s, press.repeat);
    }
    // Whatever the keys before authorised is spent.
    p.DecideNavigation(link, t0 + 2s);
    if (c.pointerPasted) p.PointerPasted();
    p.KeyPressed(Key::Enter, {}, FocusKind::Other, t0 + 3s, c.enterRepeats);
    EXPECT_EQ(p.DecideNavigation(link, t0 + 3s), c.opens ? Out("https://example.org/a") : Refuse())
        << c.name;
  }
}

// The current level snaps to the nearest step of the ladder, then moves the given number of steps,
// clamped to 0.5–3.0. Zero steps resets to 1.0, so 2.5 with 0 gives 1.0, and 1.12 snaps to 1.1 and
// steps up to 1.25.
TEST(ZoomLevel, StepsFromTheNearestLevelWithinFiftyToThreeHundredPercent) {
  struct Case {
    double current;
    int steps;
    double want;
  };
  const Case cases[] = {
      {1.0, +1, 1.1},   {1.0, -1, 0.9}, {1.0, 0, 1.0},   {2.5, 0, 1.0},
      {1.12, +1, 1.25},  // a level the engine rounded: the nearest step counts
      {3.0, +1, 3.0},   {0.5, -1, 0.5}, {1.0, +20, 3.0}, {1.0, -20, 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(nolva::ZoomLevel(c.current, c.steps), c.want) << c.current << " " << c.steps;
  }
}

// A negative delta zooms in. Fractions add up: thirty swipes of 0.1 give three steps. A change of
// direction drops what was gathered, so +0.95 gives nothing and the next +0.1 reaches 1.05 for one
// step out. A huge delta is capped at 100 steps.
TEST(WheelZoom, StepsOncePerWholeUnitScrolled) {
  nolva::WheelZoom wheel;
  EXPECT_EQ(wheel.Scrolled(-1.0), +1) << "a mouse wheel's notch away: in";
  EXPECT_EQ(wheel.Scrolled(+1.0), -1);
  int steps = 0;
  for (int i = 0; i < 30; ++i) steps += wheel.Scrolled(-0.1);  // a touchpad swipe
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(wheel.Scrolled(+0.95), 0) << "turning back starts afresh";
  EXPECT_EQ(wheel.Scrolled(+0.1), -1);
  EXPECT_EQ(wheel.Scrolled(-1e9), 100);
}

// At most three restarts in any 60 seconds: the fourth at 59 s is refused, and at 60 s the first
// has expired.
TEST(RestartBudget, ThreeInAnyMinute) {
  nolva::RestartBudget budget;
  EXPECT_TRUE(budget.Take(t0));
  EXPECT_TRUE(budget.Take(t0 + 10s));
  EXPECT_TRUE(budget.Take(t0 + 20s));
  EXPECT_FALSE(budget.Take(t0 + 59s));
  EXPECT_TRUE(budget.Take(t0 + 60s));
}

// Add gives nullopt when the request is queued to be asked, and false when the same kind from the
// same requester is already waiting or on screen. It gives true when an earlier answer is
// remembered. Only one question is shown at a time, and Answer returns the ids it settles.
TEST(PermissionQueue, OneQuestionAtATimeAndOneOfEachWaiting) {
  using nolva::PermissionKind;
  nolva::PermissionQueue queue;
  const nolva::PermissionRequester site{"chat.example.org", true};
  const nolva::PermissionRequester other{"alt.example.org", true};
  EXPECT_EQ(queue.Add(1, PermissionKind::Microphone, site), std::nullopt);
  EXPECT_EQ(queue.Add(2, PermissionKind::Camera, site), std::nullopt);
  EXPECT_EQ(queue.Add(3, PermissionKind::Microphone, site), false) << "the same waits already";
  EXPECT_EQ(queue.Add(4, PermissionKind::Microphone, other), std::nullopt);

  const auto first = queue.NextQuestion();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 1u);
  EXPECT_FALSE(queue.NextQuestion()) << "one on screen at a time";
  EXPECT_EQ(queue.Add(8, PermissionKind::Microphone, site), false) << "the same is on screen";
  EXPECT_EQ(queue.Answer(true), (nolva::PermissionQueue::Answers{{1, true}}));
  EXPECT_EQ(queue.Add(5, PermissionKind::Microphone, site), true) << "remembered";

  EXPECT_EQ(queue.NextQuestion()->id, 2u);
  EXPECT_EQ(queue.Answer(false), (nolva::PermissionQueue::Answers{{2, false}}));
  EXPECT_EQ(queue.NextQuestion()->id, 4u);
  queue.Withdraw(4);
  EXPECT_EQ(queue.Add(6, PermissionKind::Location, site), std::nullopt);

  // The window closes with a question on screen and one waiting.
  EXPECT_EQ(queue.DenyAll(), (std::vector<nolva::PermissionQueue::Id>{4, 6}));
  EXPECT_TRUE(queue.Answer(true).empty()) << "the question on screen was answered already";
  EXPECT_EQ(queue.Add(7, PermissionKind::Location, site), false);
  EXPECT_FALSE(queue.NextQuestion());
}

}  // namespace
