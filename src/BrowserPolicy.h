// What the assistant page may do in the window, decided once for every
// platform. The page runs code fetched unpinned from a CDN, so all it asks
// for is untrusted: where the main frame goes, what is handed to the desktop,
// what the user is asked. A backend translates its engine's events into the
// calls below and carries out the verdicts; it decides nothing itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Permissions.h"

namespace nolva {

using TimePoint = std::chrono::steady_clock::time_point;

// How long one click or activation key authorises one address for the
// desktop.
inline constexpr std::chrono::milliseconds kActivationLifetime{1000};

// A crashed web process (or engine) is restarted at most this often within
// a minute.
inline constexpr int kMaxRestartsPerMinute = 3;

// The assistant page's address, and whether another address names it.
class PageAddress {
 public:
  PageAddress() = default;
  // `ignoreCase`: the platform's file names ignore letter case (Windows).
  PageAddress(std::string uri, bool ignoreCase);

  bool empty() const { return uri_.empty(); }
  const std::string& uri() const { return uri_; }
  // `uri` names the page: escapes and a fragment do not matter.
  bool Is(std::string_view uri) const;
  // `uri` is the page with a fragment, a move within the document.
  bool IsFragmentOf(std::string_view uri) const;

 private:
  std::string uri_;
  std::string plain_;
  bool ignoreCase_ = false;
};

// The same, without a fragment and with escapes undone.
std::string PlainAddress(std::string_view uri, bool ignoreCase);

// A navigation as the engine reports it before it happens.
struct Navigation {
  std::string uri;
  // A new window (window.open, target=_blank); else the page's own frames.
  bool newWindow = false;
  // A link was followed (clicked, or activated by a key): away from the page
  // it goes to the desktop, never into the window.
  bool linkClicked = false;
  // The engine says a user's gesture started it. Alone it proves little:
  // a page can start many navigations inside one gesture.
  bool userGesture = false;
  // The navigation is known to be the main frame's (Windows, where the
  // engine reports only those; on Linux those the program's script held);
  // where the engine cannot tell the main frame from the page's frames
  // (WebKitGTK's own decisions), false: the response or the commit decides
  // then.
  bool mainFrameKnown = false;
};

enum class Verdict {
  Allow,        // the program's own load, or content of the page's frames
  OpenOutside,  // refused here; `address` goes to the desktop, once
  Refuse,       // refused; the document shown stays as it is
};

struct NavigationDecision {
  Verdict verdict = Verdict::Refuse;
  std::string address;  // with OpenOutside
  bool operator==(const NavigationDecision&) const = default;
};

// Keys the window takes for itself or that tell the user's action;
// everything else goes to the page. V and Insert paste with Ctrl and Shift,
// Paste is a keyboard's own paste key. Character: any other key that types a
// visible character (a letter, a digit, a sign); Other: any other key at
// all (arrows, Escape, F1).
enum class Key { F5, R, Plus, Minus, Zero, Enter, Space, Tab, V, Insert, Paste, Character, Other };

struct KeyModifiers {
  bool control = false;
  bool shift = false;
  bool alt = false;  // Alt, Super, Meta: any other modifier
};

enum class KeyCommand { Nothing, Reload, ZoomIn, ZoomOut, ZoomReset };

// F5 and Ctrl+R reload the page; Ctrl with +, - and 0 zoom (Shift may be
// held for '+' and '-', which need it on many layouts).
KeyCommand CommandForKey(Key key, KeyModifiers modifiers);

// What had the keyboard focus in the page as a key arrived, as far as the
// engine tells the program, not the page.
enum class FocusKind {
  Editable,  // a text box, a text area, editable content: the key is typed
  Other,     // a link, a button, the page itself
  Unknown,   // the engine does not tell: the key may be typed
};

// Enter and Space follow a link or press a button: the user's own action,
// as a click is. Typed into an editable field they are text (Enter sends a
// message), whatever the page does with them; a key with Ctrl or Alt, or
// any other key, is none either.
bool ActivatesPage(Key key, KeyModifiers modifiers, FocusKind focus);

// The zoom after `steps` steps in (positive) or out (negative) from the step
// nearest to `current`; 0 steps is the unzoomed page. Steps from 50 % to 300 %.
double ZoomLevel(double current, int steps);

// Ctrl+wheel: a mouse wheel's notch is one unit, a touchpad sends fractions.
// Steps once per whole unit scrolled, in either direction.
class WheelZoom {
 public:
  // `deltaY`: units scrolled, negative away from the user (zoom in).
  // Returns the zoom steps to take now.
  int Scrolled(double deltaY);
  void Reset() { pending_ = 0; }

 private:
  double pending_ = 0;
};

// At most kMaxRestartsPerMinute restarts in any minute.
class RestartBudget {
 public:
  // True, and counted, when a restart may happen now.
  bool Take(TimePoint now);

 private:
  std::vector<TimePoint> restarts_;
};

// The decisions about the page's navigations, downloads and the addresses
// it may hand to the desktop.
class BrowserPolicy {
 public:
  // The page the window shows from now on.
  void SetPage(PageAddress page);
  const PageAddress& page() const { return page_; }

  // The program asks the engine for `navigations` main-frame navigations to
  // the page (a load, a reload, a recovery); only these reach it.
  void OwnLoadRequested(int navigations);
  // The same for an engine that names what it loads as it was asked: the
  // program asked for `uri`, the page's address as the engine will report
  // that navigation (a reload carries the address shown, a fragment the
  // page set included). That navigation, once, is the program's own.
  void OwnLoadRequested(std::string_view uri);
  // `uri` is a navigation the program asked for that has not started yet.
  bool IsOwnLoad(std::string_view uri) const;
  // A new document of the page is in: earlier authorisations lapse, own
  // navigations still counted included.
  void DocumentLoading();

  // The user released a mouse button in the page, or pressed an activation
  // key: one address may go out within kActivationLifetime. A click also
  // moves the focus as the user sees it.
  void UserActivated(TimePoint now);
  // A key arrived for the page, `focus` having the focus. Once the user has
  // typed (into an editable field, or any visible character: a page may draw
  // a text box of its own that the engine does not know for one) or pasted
  // (Ctrl+V, Shift+Insert: typing too), Enter and Space count again only
  // after the user moved the focus (Tab, a click): the page may move it from
  // a key handler to a link the user never chose. `repeat`: the key is held
  // and the keyboard repeats it; a held key is one press, its repeats
  // authorise nothing.
  void KeyPressed(Key key, KeyModifiers modifiers, FocusKind focus, TimePoint now,
                  bool repeat = false);
  // The user pasted with the pointer (the middle button on X11): typing, not
  // a click.
  void PointerPasted();

  NavigationDecision DecideNavigation(const Navigation& navigation, TimePoint now);
  // The engine would save `uri` to disk (an attachment, a type it cannot
  // show). Nothing is saved; one the user's gesture started goes to the
  // desktop as a link would.
  NavigationDecision DecideDownload(std::string_view uri, bool userGesture, TimePoint now);
  // The response of a main-frame load arrived, to be shown in the window:
  // false when it is not the program's own load.
  bool MainFrameResponseAllowed(std::string_view uri) const;
  // The main frame committed `uri`: false when it is not the page (the
  // backend then puts the page back).
  bool CommitAllowed(std::string_view uri) const;

 private:
  NavigationDecision Outside(std::string_view uri, bool userGesture, TimePoint now);

  PageAddress page_;
  int ownPending_ = 0;
  std::vector<std::string> ownAddresses_;  // asked for, not started yet
  std::optional<TimePoint> activation_;
  // The user typed since they last moved the focus.
  bool typing_ = false;
  // A navigation of the page's frames the user's gesture started: a
  // download it leads to may go out.
  std::string gestureUri_;
};

// Permission requests, one question at a time. Remembered answers are given
// without asking; once the window closes every open request is denied. While
// a request of one kind from one requester waits or is on screen, more of
// the same are denied at once, unremembered.
class PermissionQueue {
 public:
  using Id = std::uint64_t;
  struct Question {
    Id id = 0;
    PermissionKind kind = PermissionKind::Other;
    PermissionRequester requester;
  };
  using Answers = std::vector<std::pair<Id, bool>>;

  // A new request: the answer now, if the user gave it already, the same is
  // open already or the window is closing; otherwise it waits for
  // NextQuestion.
  std::optional<bool> Add(Id id, PermissionKind kind, const PermissionRequester& requester);
  // The next question to put to the user; none while one is on screen.
  std::optional<Question> NextQuestion();
  // The user's answer to the question on screen: it is remembered, and
  // settles that request and every waiting one it answers.
  Answers Answer(bool allowed);
  // The window closes: every open request is denied, unremembered.
  std::vector<Id> DenyAll();
  // The engine withdrew a request (its page went away).
  void Withdraw(Id id);
  bool Asking() const { return asking_.has_value(); }

 private:
  PermissionMemory memory_;
  std::deque<Question> waiting_;
  std::optional<Question> asking_;
  bool closed_ = false;
};

}  // namespace nolva
