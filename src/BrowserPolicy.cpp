#include "BrowserPolicy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "Links.h"

namespace nolva {

namespace {

// Without Ctrl or Alt, these keys type their character.
bool TypesCharacter(Key key, KeyModifiers m) {
  if (m.control || m.alt) return false;
  return key == Key::Character || key == Key::R || key == Key::V || key == Key::Plus ||
         key == Key::Minus || key == Key::Zero;
}

// Ctrl+V (Shift as well, for plain text), Shift+Insert and the paste key.
bool Pastes(Key key, KeyModifiers m) {
  if (m.alt) return false;
  return (key == Key::V && m.control) || (key == Key::Insert && m.shift && !m.control) ||
         key == Key::Paste;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lower case for ASCII letters and the Latin letters of UTF-8's two-byte
// range that have a single upper-case form (À-Þ); enough for the file names
// a page address holds, compared only for equality.
std::string FoldCase(std::string text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto& c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (static_cast<unsigned char>(c) == 0xC3 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9E && next != 0x97)
        text[i + 1] = static_cast<char>(next + 0x20);
      ++i;
    }
  }
  return text;
}

bool IsScheme(std::string_view uri, std::string_view scheme) {
  if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string PlainAddress(std::string_view uri, bool ignoreCase) {
  const std::string_view address = uri.substr(0, uri.find('#'));
  std::string plain;
  plain.reserve(address.size());
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (address[i] == '%' && i + 2 < address.size() && HexValue(address[i + 1]) >= 0 &&
        HexValue(address[i + 2]) >= 0) {
      plain += static_cast<char>(HexValue(address[i + 1]) * 16 + HexValue(address[i + 2]));
      i += 2;
    } else {
      plain += address[i];
    }
  }
  return ignoreCase ? FoldCase(std::move(plain)) : plain;
}

PageAddress::PageAddress(std::string uri, bool ignoreCase)
    : uri_(std::move(uri)), plain_(PlainAddress(uri_, ignoreCase)), ignoreCase_(ignoreCase) {}

bool PageAddress::Is(std::string_view uri) const {
  return !uri_.empty() && PlainAddress(uri, ignoreCase_) == plain_;
}

bool PageAddress::IsFragmentOf(std::string_view uri) const {
  return uri.find('#') != std::string_view::npos && Is(uri);
}

KeyCommand CommandForKey(Key key, KeyModifiers m) {
  const bool none = !m.control && !m.shift && !m.alt;
  const bool controlOnly = m.control && !m.shift && !m.alt;
  const bool controlShift = m.control && !m.alt;
  switch (key) {
    case Key::F5:
      return none ? KeyCommand::Reload : KeyCommand::Nothing;
    case Key::R:
      return controlOnly ? KeyCommand::Reload : KeyCommand::Nothing;
    case Key::Plus:
      return controlShift ? KeyCommand::ZoomIn : KeyCommand::Nothing;
    case Key::Minus:
      return controlShift ? KeyCommand::ZoomOut : KeyCommand::Nothing;
    case Key::Zero:
      return controlOnly ? KeyCommand::ZoomReset : KeyCommand::Nothing;
    default:
      return KeyCommand::Nothing;
  }
}

bool ActivatesPage(Key key, KeyModifiers m, FocusKind focus) {
  return (key == Key::Enter || key == Key::Space) && !m.control && !m.alt &&
         focus == FocusKind::Other;
}

double ZoomLevel(double current, int steps) {
  static constexpr std::array kLevels = {0.5,  0.67, 0.8,  0.9, 1.0, 1.1,
                                         1.25, 1.5,  1.75, 2.0, 2.5, 3.0};
  if (steps == 0) return 1.0;
  const auto nearest = std::min_element(kLevels.begin(), kLevels.end(),
                                        [&](double a, double b) {
                                          return std::abs(a - current) < std::abs(b - current);
                                        }) -
                       kLevels.begin();
  const auto index = std::clamp<std::ptrdiff_t>(nearest + steps, 0,
                                                static_cast<std::ptrdiff_t>(kLevels.size()) - 1);
  return kLevels[static_cast<std::size_t>(index)];
}

int WheelZoom::Scrolled(double deltaY) {
  if (!std::isfinite(deltaY)) return 0;
  // A turn of direction starts afresh: what was scrolled the other way is
  // not owed.
  if ((pending_ < 0 && deltaY > 0) || (pending_ > 0 && deltaY < 0)) pending_ = 0;
  pending_ += deltaY;
  // Tenths that add up to a unit count as one, rounding aside.
  const double whole = std::trunc(pending_ + (pending_ > 0 ? 1e-6 : -1e-6));
  pending_ -= whole;
  return -static_cast<int>(std::clamp(whole, -100.0, 100.0));
}

bool RestartBudget::Take(TimePoint now) {
  std::erase_if(restarts_, [&](TimePoint at) { return now - at >= std::chrono::minutes(1); });
  if (static_cast<int>(restarts_.size()) >= kMaxRestartsPerMinute) return false;
  restarts_.push_back(now);
  return true;
}

void BrowserPolicy::SetPage(PageAddress page) {
  page_ = std::move(page);
  ownPending_ = 0;
  ownAddresses_.clear();
}

void BrowserPolicy::OwnLoadRequested(int navigations) {
  ownPending_ += std::max(0, navigations);
}

namespace {

std::string_view FragmentOf(std::string_view uri) {
  const auto at = uri.find('#');
  return at == std::string_view::npos ? std::string_view() : uri.substr(at);
}

}  // namespace

void BrowserPolicy::OwnLoadRequested(std::string_view uri) {
  if (page_.Is(uri)) ownAddresses_.emplace_back(uri);
}

bool BrowserPolicy::IsOwnLoad(std::string_view uri) const {
  // The page's address as asked for, its fragment letter for letter: the
  // page's own move to another fragment is never taken for it.
  return page_.Is(uri) && std::ranges::any_of(ownAddresses_, [&](const std::string& own) {
           return FragmentOf(own) == FragmentOf(uri);
         });
}

void BrowserPolicy::DocumentLoading() {
  activation_.reset();
  typing_ = false;
  gestureUri_.clear();
  // Navigations asked for and never started (cut short by a later one) must
  // not be left for the page to use.
  ownPending_ = 0;
  ownAddresses_.clear();
}

void BrowserPolicy::UserActivated(TimePoint now) {
  activation_ = now;
  typing_ = false;
}

void BrowserPolicy::KeyPressed(Key key, KeyModifiers modifiers, FocusKind focus, TimePoint now,
                               bool repeat) {
  if (key == Key::Tab && !modifiers.control && !modifiers.alt) {
    typing_ = false;  // out of a text box too
  } else if (focus == FocusKind::Editable || TypesCharacter(key, modifiers) ||
             Pastes(key, modifiers)) {
    typing_ = true;
  } else if (!typing_ && !repeat && ActivatesPage(key, modifiers, focus)) {
    activation_ = now;
  }
}

void BrowserPolicy::PointerPasted() {
  typing_ = true;
}

NavigationDecision BrowserPolicy::Outside(std::string_view uri, bool userGesture, TimePoint now) {
  const auto address = AddressForSystem(uri, userGesture);
  // One activation, one address, and only while it is fresh.
  if (!address || !activation_ || now - *activation_ > kActivationLifetime || now < *activation_) {
    return {Verdict::Refuse, {}};
  }
  activation_.reset();
  return {Verdict::OpenOutside, *address};
}

NavigationDecision BrowserPolicy::DecideNavigation(const Navigation& n, TimePoint now) {
  // The engine never opens a window of its own.
  if (n.newWindow) return Outside(n.uri, n.userGesture, now);
  // Before the page: the engine's first, empty page.
  if (page_.empty()) return {Verdict::Allow, {}};
  if (page_.Is(n.uri)) {
    if (ownPending_ > 0 && !page_.IsFragmentOf(n.uri)) {
      --ownPending_;
      return {Verdict::Allow, {}};
    }
    if (IsOwnLoad(n.uri)) {
      const auto own = std::ranges::find_if(ownAddresses_, [&](const std::string& uri) {
        return FragmentOf(uri) == FragmentOf(n.uri);
      });
      ownAddresses_.erase(own);
      return {Verdict::Allow, {}};
    }
    // A move within the document is harmless; a reload by the page would
    // lose the conversation, or show whatever the file holds by now.
    return {n.linkClicked && page_.IsFragmentOf(n.uri) ? Verdict::Allow : Verdict::Refuse, {}};
  }
  if (n.linkClicked || n.mainFrameKnown) return Outside(n.uri, n.userGesture, now);
  // Inside the page's frames, or not known to be the main frame: engine
  // pages and local addresses never load; the rest is judged at its
  // response and its commit.
  if (IsScheme(n.uri, "about") || IsScheme(n.uri, "file")) return {Verdict::Refuse, {}};
  if (n.userGesture) gestureUri_ = n.uri;
  return {Verdict::Allow, {}};
}

NavigationDecision BrowserPolicy::DecideDownload(std::string_view uri, bool userGesture,
                                                 TimePoint now) {
  const bool asked = userGesture || (!gestureUri_.empty() && uri == gestureUri_);
  gestureUri_.clear();
  return Outside(uri, asked, now);
}

bool BrowserPolicy::MainFrameResponseAllowed(std::string_view) const {
  // The program shows its page from memory: a main-frame response from the
  // network or the disk is never its own.
  return page_.empty();
}

bool BrowserPolicy::CommitAllowed(std::string_view uri) const {
  return page_.empty() || page_.Is(uri);
}

std::optional<bool> PermissionQueue::Add(Id id, PermissionKind kind,
                                         const PermissionRequester& requester) {
  if (closed_) return false;
  if (auto answer = memory_.Answer(kind, requester)) return answer;
  // The same question again before the first is answered: the page may ask
  // without end, and every request waiting holds memory here and in the
  // engine. One of each waits; the rest are let go at once.
  const auto same = [&](const Question& q) { return q.kind == kind && q.requester == requester; };
  if ((asking_ && same(*asking_)) || std::ranges::any_of(waiting_, same)) return false;
  waiting_.push_back({id, kind, requester});
  return std::nullopt;
}

std::optional<PermissionQueue::Question> PermissionQueue::NextQuestion() {
  if (asking_ || closed_ || waiting_.empty()) return std::nullopt;
  asking_ = waiting_.front();
  waiting_.pop_front();
  return asking_;
}

PermissionQueue::Answers PermissionQueue::Answer(bool allowed) {
  Answers settled;
  if (!asking_) return settled;
  const Question asked = *std::exchange(asking_, std::nullopt);
  if (closed_) return settled;  // DenyAll answered it already
  memory_.Remember(asked.kind, asked.requester, allowed);
  settled.emplace_back(asked.id, allowed);
  std::erase_if(waiting_, [&](const Question& q) {
    const auto answer = memory_.Answer(q.kind, q.requester);
    if (answer) settled.emplace_back(q.id, *answer);
    return answer.has_value();
  });
  return settled;
}

std::vector<PermissionQueue::Id> PermissionQueue::DenyAll() {
  closed_ = true;
  std::vector<Id> denied;
  if (asking_) denied.push_back(asking_->id);
  for (const auto& q : waiting_) denied.push_back(q.id);
  waiting_.clear();
  return denied;
}

void PermissionQueue::Withdraw(Id id) {
  std::erase_if(waiting_, [&](const Question& q) { return q.id == id; });
}

}  // namespace nolva
