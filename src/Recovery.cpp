#include "Recovery.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace nolva {

void PageRecovery::PageAsked() {
  NewGeneration();
  Await();
}

void PageRecovery::Await() {
  // A load that never begins is a failure too: its document is owed
  // within the widget's own bound.
  awaiting_ = true;
  beginOwed_ = true;
  host_.StartTry(kWidgetStartLimit, generation_);
}

void PageRecovery::UserReload() {
  // Before the page was asked for (the page could not be written, say),
  // there is nothing to load again, and the panel says why already.
  if (generation_ == 0) return;
  Load();
}

void PageRecovery::NewGeneration() {
  ++generation_;
  judged_ = false;
  running_ = false;
  receiving_ = false;
  tryWaits_ = false;
  tryPending_ = false;
  beginOwed_ = false;
  host_.StopTry();
  host_.StopWatch();
}

void PageRecovery::Load() {
  // A web process that stopped answering would not take the load: it is
  // ended first (no crash: it does not count against the budget).
  const bool end = unresponsive_ || std::exchange(stuck_, false);
  unresponsive_ = false;
  if (hungShown_) {
    hungShown_ = false;
    Show(beforeHung_);
  }
  NewGeneration();
  Await();
  host_.LoadAgain(end);
}

void PageRecovery::DocumentStarted(Document document) {
  // The document of the load asked for last; or one the engine began by
  // itself (the page put back), which supersedes whatever was pending too.
  if (!awaiting_) NewGeneration();
  awaiting_ = false;
  if (std::exchange(beginOwed_, false)) host_.StopTry();
  stuck_ = false;
  document_ = document;
  judged_ = false;
  receiving_ = false;
  // A new document answers: its process does.
  unresponsive_ = false;
  if (hungShown_) {
    hungShown_ = false;
    Show(beforeHung_);
  }
  // Every document has its own bound for the widget to come alive; a
  // problem shown stays until it does.
  WatchSilence();
}

void PageRecovery::Receiving(Document document, bool receiving) {
  if (!Current(document)) return;
  receiving_ = receiving;
  if (receiving) {
    // Bytes are coming: a slow link, not a dead one.
    if (!unresponsive_) host_.StopWatch();
    return;
  }
  if (tryWaits_) {
    tryWaits_ = false;
    Try();
    return;
  }
  // Silence is counted from the last resource that came in.
  if (!judged_ && !unresponsive_) WatchSilence();
}

void PageRecovery::WidgetModuleFailed(Document document) {
  WidgetFailed(document);
}

void PageRecovery::WidgetFailed(Document document) {
  // One notice, and one try, per failure of the document.
  if (!Current(document) || (judged_ && !running_)) return;
  Down();
}

void PageRecovery::WidgetStarted(Document document) {
  if (!Current(document)) return;
  judged_ = true;
  running_ = true;
  tryWaits_ = false;
  tryPending_ = false;
  host_.StopTry();
  if (!unresponsive_) host_.StopWatch();
  retries_ = 0;
  // The widget is back (a reload after an outage or a crash).
  Show(Notice::Disclaimer);
}

void PageRecovery::Responsive(Document document, bool responsive) {
  // Said of the process that shows the page now, loads asked for included;
  // not of the engine's empty page before it.
  if (generation_ == 0 || document < document_) return;
  if (!responsive) {
    if (unresponsive_) return;
    unresponsive_ = true;
    // A load was asked for (F5 on a page the engine had not yet seen hung):
    // the process will not take it, and is ended at once.
    if (awaiting_) {
      Load();
      return;
    }
    hungShown_ = false;
    // Replaces the silence watch: a process that does not answer reports
    // nothing either way.
    host_.StartWatch(kHungNoticeAfter, generation_);
    return;
  }
  if (!unresponsive_) return;
  unresponsive_ = false;
  if (hungShown_) {
    hungShown_ = false;
    Show(beforeHung_);
  }
  if (!judged_ && !receiving_) {
    WatchSilence();
  } else {
    host_.StopWatch();
  }
}

void PageRecovery::ProcessEnded() {
  // Its document is gone with it.
  unresponsive_ = false;
  if (!restarts_.Take(host_.Now())) {
    Final(Notice::Crashing);
    return;
  }
  Load();
}

void PageRecovery::PageFailed() {
  Final(Notice::PageFailed);
}

void PageRecovery::NetworkBack() {
  // Only while a try is waiting, and never sooner after the last try than
  // the first step: a network that comes and goes does not drive reloads.
  if (!tryPending_) return;
  if (retries_ > 0 && host_.Now() - lastTry_ < kRetrySteps[0]) return;
  tryPending_ = false;
  host_.StopTry();
  Try();
}

void PageRecovery::WatchDue(Generation generation) {
  if (generation != generation_) return;
  if (unresponsive_) {
    if (!hungShown_) {
      beforeHung_ = notice_;
      Show(Notice::Hung);
      hungShown_ = true;
      host_.StartWatch(kHungRestartAfter - kHungNoticeAfter, generation_);
      return;
    }
    // Hung for good: ended and loaded again, as a crash would be.
    if (!restarts_.Take(host_.Now())) {
      Final(Notice::Crashing);
      return;
    }
    Load();
    return;
  }
  if (!judged_) Down();
}

void PageRecovery::TryDue(Generation generation) {
  if (generation != generation_) return;
  if (std::exchange(beginOwed_, false)) {
    // Its process did not take the load (stuck before the engine said so):
    // the next load ends it first.
    stuck_ = true;
    Down();
    return;
  }
  if (!tryPending_) return;
  tryPending_ = false;
  Try();
}

void PageRecovery::Down() {
  judged_ = true;
  running_ = false;
  Show(Notice::WidgetFailed);
  if (!unresponsive_) host_.StopWatch();
  // An outage (offline, the CDN down or silent) ends by itself more often
  // than not: the page is tried again, less and less often.
  const auto step = kRetrySteps[std::min(retries_, std::size(kRetrySteps) - 1)];
  tryPending_ = true;
  host_.StartTry(step, generation_);
}

void PageRecovery::Try() {
  // A load still receiving is never cut: the try waits for it to end.
  if (receiving_) {
    tryWaits_ = true;
    return;
  }
  ++retries_;
  lastTry_ = host_.Now();
  Load();
}

void PageRecovery::Final(Notice notice) {
  // Nothing more is tried by itself: the notice says what to do.
  judged_ = true;
  running_ = false;
  tryWaits_ = false;
  tryPending_ = false;
  hungShown_ = false;
  host_.StopWatch();
  host_.StopTry();
  Show(notice);
}

void PageRecovery::Show(Notice notice) {
  // A hung page's notice stays until it answers or is loaded again; what
  // happens meanwhile is shown after it.
  if (hungShown_ && notice != Notice::Hung) {
    beforeHung_ = notice;
    return;
  }
  if (notice == notice_) return;
  notice_ = notice;
  host_.ShowNotice(notice);
}

void PageRecovery::WatchSilence() {
  host_.StartWatch(kWidgetStartLimit, generation_);
}

}  // namespace nolva
