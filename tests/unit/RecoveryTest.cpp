// The recovery model apart from any engine: a table of situations (a run of
// the engine's reports, the user's keys and the alarms falling due) with
// what the user sees and what the program did after each, and the rules
// that hold after every step of every run.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Recovery.h"

using namespace std::chrono_literals;
using nolva::Generation;
using nolva::Notice;
using nolva::PageRecovery;

namespace {

struct Alarm {
  std::chrono::milliseconds delay;
  Generation generation;
};

struct FakeHost : nolva::RecoveryHost {
  nolva::TimePoint now{};
  Notice shown = Notice::Disclaimer;
  int loads = 0;
  int ends = 0;
  std::optional<Alarm> watch;
  std::optional<Alarm> tryAlarm;
  nolva::TimePoint Now() override { return now; }
  void ShowNotice(Notice notice) override { shown = notice; }
  void LoadAgain(bool endProcess) override {
    ++loads;
    if (endProcess) ++ends;
  }
  void StartWatch(std::chrono::milliseconds delay, Generation g) override { watch = {delay, g}; }
  void StopWatch() override { watch.reset(); }
  void StartTry(std::chrono::milliseconds delay, Generation g) override { tryAlarm = {delay, g}; }
  void StopTry() override { tryAlarm.reset(); }
};

enum class Op {
  Doc,           // the document of the load asked for last begins
  OwnDoc,        // the engine begins a document by itself (the page put back)
  ReceivingOn,
  ReceivingOff,
  OldReceivingOff,  // the document before the one asked for last stops receiving
  ModuleFailed,
  Started,
  Failed,
  OldStarted,    // a late report of the document replaced
  OldFailed,
  Unresponsive,
  Responsive,
  Crash,
  PageFailed,
  NetworkBack,
  F5,
  Watch,         // the pending watch falls due (with the time it waited)
  Try,           // the pending try falls due
  StaleWatch,    // a watch set for an older load falls due
  StaleTry,
  Seconds,       // time passes: arg seconds
};

struct Step {
  Op op;
  int arg = 0;
};

struct Expect {
  Notice notice;
  int loads;
  int ends = 0;
  bool running = false;
  bool tryPending = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;  // after the page was asked for
  Expect expect;
};

class Session {
 public:
  Session() : model(host) { model.PageAsked(); }

  void Do(const Step& step) {
    const Generation before = model.generation();
    switch (step.op) {
      case Op::Doc:
      case Op::OwnDoc:
        model.DocumentStarted(++document);
        break;
      case Op::ReceivingOn:
        model.Receiving(document, true);
        break;
      case Op::ReceivingOff:
        model.Receiving(document, false);
        break;
      case Op::OldReceivingOff:
        model.Receiving(document - 1, false);
        break;
      case Op::ModuleFailed:
        model.WidgetModuleFailed(document);
        break;
      case Op::Started:
        model.WidgetStarted(document);
        break;
      case Op::Failed:
        model.WidgetFailed(document);
        break;
      case Op::OldStarted:
        model.WidgetStarted(document - 1);
        break;
      case Op::OldFailed:
        model.WidgetFailed(document - 1);
        break;
      case Op::Unresponsive:
        model.Responsive(document, false);
        break;
      case Op::Responsive:
        model.Responsive(document, true);
        break;
      case Op::Crash:
        model.ProcessEnded();
        break;
      case Op::PageFailed:
        model.PageFailed();
        break;
      case Op::NetworkBack:
        model.NetworkBack();
        break;
      case Op::F5:
        model.UserReload();
        break;
      case Op::Watch: {
        ASSERT_TRUE(host.watch) << "a watch was pending";
        const Alarm due = *std::exchange(host.watch, std::nullopt);
        host.now += due.delay;
        model.WatchDue(due.generation);
        break;
      }
      case Op::Try: {
        ASSERT_TRUE(host.tryAlarm) << "a try was pending";
        const Alarm due = *std::exchange(host.tryAlarm, std::nullopt);
        host.now += due.delay;
        model.TryDue(due.generation);
        break;
      }
      case Op::StaleWatch:
        model.WatchDue(model.generation() - 1);
        break;
      case Op::StaleTry:
        model.TryDue(model.generation() - 1);
        break;
      case Op::Seconds:
        host.now += std::chrono::seconds(step.arg);
        break;
    }
    if (step.op == Op::StaleWatch || step.op == Op::StaleTry) {
      EXPECT_EQ(model.generation(), before) << "an alarm of an older load did something";
    }
    CheckRules();
  }

  // What holds after every step, whatever came before.
  void CheckRules() {
    // Alarms pending belong to the load asked for last.
    if (host.watch) {
      EXPECT_EQ(host.watch->generation, model.generation());
    }
    if (host.tryAlarm) {
      EXPECT_EQ(host.tryAlarm->generation, model.generation());
    }
    // The panel shows what the model says.
    EXPECT_EQ(host.shown, model.notice());
    // Never red over a running chat, unless it stopped answering.
    if (model.running() && !model.unresponsive()) {
      EXPECT_EQ(host.shown, Notice::Disclaimer);
    }
    // No dead end: the chat runs, or the program will judge or try within
    // a bound, or waits for resources on their way, or the red notice says
    // what to do.
    const bool final = host.shown == Notice::Crashing || host.shown == Notice::PageFailed;
    EXPECT_TRUE(model.running() || host.watch || host.tryAlarm || model.tryWaits() ||
                model.receiving() || final)
        << "a state nothing leaves";
  }

  FakeHost host;
  PageRecovery model;
  PageRecovery::Document document = 0;
};

class RecoveryTable : public testing::TestWithParam<Case> {};

TEST_P(RecoveryTable, LeavesTheUserWithARunningChatOrANoticeThatSaysWhatToDo) {
  const Case& c = GetParam();
  Session run;
  for (const auto& step : c.steps) {
    run.Do(step);
    if (testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(run.host.shown, c.expect.notice);
  EXPECT_EQ(run.host.loads, c.expect.loads) << "loads of the page asked for";
  EXPECT_EQ(run.host.ends, c.expect.ends) << "web processes ended";
  EXPECT_EQ(run.model.running(), c.expect.running);
  EXPECT_EQ(run.model.tryPending(), c.expect.tryPending) << "a try after a failure is set";
}

using enum Op;
using N = Notice;

const Case kCases[] = {
    {"StartsAndRuns", {{Doc}, {ReceivingOn}, {ReceivingOff}, {Started}}, {N::Disclaimer, 0, 0, true}},
    {"SilentForTheBoundIsDown", {{Doc}, {Watch}}, {N::WidgetFailed, 0, 0, false, true}},
    {"ALoadThatNeverBeginsIsDown", {{Try}}, {N::WidgetFailed, 0, 0, false, true}},
    {"AnF5LoadThatNeverBeginsIsDown", {{Doc}, {Started}, {F5}, {Try}}, {N::WidgetFailed, 1, 0, false, true}},
    {"TheTryAfterALoadThatNeverBeganEndsTheProcess",
     {{Doc}, {Started}, {F5}, {Try}, {Try}, {Doc}, {Started}},
     {N::Disclaimer, 2, 1, true}},
    {"DownIsTriedAgain", {{Doc}, {ModuleFailed}, {Try}}, {N::WidgetFailed, 1}},
    {"BackAfterATry", {{Doc}, {Failed}, {Try}, {Doc}, {Started}}, {N::Disclaimer, 1, 0, true}},
    {"ATryWaitsForWhatArrives",
     {{Doc}, {ReceivingOn}, {Failed}, {Try}},
     {N::WidgetFailed, 0}},
    {"AWaitingTryFiresOnceItArrived",
     {{Doc}, {ReceivingOn}, {Failed}, {Try}, {ReceivingOff}},
     {N::WidgetFailed, 1}},
    // F5 while a try waits: the old document's end must not fire the try
    // after F5's load began, and the new chat is not judged by it.
    {"F5OverAWaitingTryIsOneLoad",
     {{Doc}, {ReceivingOn}, {Failed}, {Try}, {F5}, {OldReceivingOff}, {Doc}, {Started}},
     {N::Disclaimer, 1, 0, true}},
    {"F5OverAPendingTryDropsIt",
     {{Doc}, {Failed}, {F5}, {StaleTry}, {Doc}, {Started}, {Seconds, 60}},
     {N::Disclaimer, 1, 0, true}},
    {"AnOldWatchDoesNotJudgeTheNewLoad", {{Doc}, {F5}, {StaleWatch}, {Doc}}, {N::Disclaimer, 1}},
    {"LateReportsOfTheOldDocumentDoNotCount",
     {{Doc}, {Started}, {F5}, {OldFailed}, {Doc}, {OldFailed}, {Started}},
     {N::Disclaimer, 1, 0, true}},
    {"AReportBeforeTheAskedDocumentDoesNotCount",
     {{Doc}, {F5}, {OldStarted}},
     {N::Disclaimer, 1}},
    {"AnEnginesOwnDocumentDropsAPendingTry",
     {{Doc}, {Failed}, {OwnDoc}, {StaleTry}},
     {N::WidgetFailed, 0}},
    {"ARunningChatIsNeverReloaded",
     {{Doc}, {Started}, {OldFailed}, {ReceivingOn}, {ReceivingOff}, {NetworkBack}},
     {N::Disclaimer, 0, 0, true}},
    {"NetworkBackTriesAtOnce", {{Doc}, {Failed}, {NetworkBack}}, {N::WidgetFailed, 1}},
    {"NetworkBackSoonAfterATryWaits",
     {{Doc}, {Failed}, {Try}, {Doc}, {Failed}, {NetworkBack}},
     {N::WidgetFailed, 1, 0, false, true}},
    {"BusyForAMomentIsNotHung",
     {{Doc}, {Started}, {Unresponsive}, {Seconds, 3}, {Responsive}},
     {N::Disclaimer, 0, 0, true}},
    {"HungIsToldAfterAWhile",
     {{Doc}, {Started}, {Unresponsive}, {Watch}},
     {N::Hung, 0, 0, true}},
    {"HungThenAnsweringPutsBackTheChat",
     {{Doc}, {Started}, {Unresponsive}, {Watch}, {Responsive}},
     {N::Disclaimer, 0, 0, true}},
    {"F5OnAHungPageEndsItsProcess",
     {{Doc}, {Started}, {Unresponsive}, {Watch}, {F5}, {Doc}, {Started}},
     {N::Disclaimer, 1, 1, true}},
    {"F5BeforeTheHungNoticeEndsItToo",
     {{Doc}, {Started}, {Unresponsive}, {F5}},
     {N::Disclaimer, 1, 1}},
    {"F5BeforeTheEngineSawTheHangEndsItOnceItDoes",
     {{Doc}, {Started}, {F5}, {Unresponsive}, {Doc}, {Started}},
     {N::Disclaimer, 2, 1, true}},
    {"HungForLongIsRestartedByItself",
     {{Doc}, {Started}, {Unresponsive}, {Watch}, {Watch}, {Doc}, {Started}},
     {N::Disclaimer, 1, 1, true}},
    {"HungWhileLoadingIsRestartedByItself",
     {{Doc}, {Unresponsive}, {Watch}, {Watch}},
     {N::Disclaimer, 1, 1}},
    {"ATryOfAHungPageEndsItsProcess",
     {{Doc}, {ModuleFailed}, {Unresponsive}, {Try}},
     {N::WidgetFailed, 1, 1}},
    {"ACrashIsReloaded", {{Doc}, {Started}, {Crash}, {Doc}, {Started}}, {N::Disclaimer, 1, 0, true}},
    {"RepeatedCrashesAreToldAndWaitForF5",
     {{Doc}, {Crash}, {Doc}, {Crash}, {Doc}, {Crash}, {Doc}, {Crash}, {Seconds, 600}},
     {N::Crashing, 3}},
    {"F5AfterRepeatedCrashesLoads",
     {{Doc}, {Crash}, {Doc}, {Crash}, {Doc}, {Crash}, {Doc}, {Crash}, {F5}, {Doc}, {Started}},
     {N::Disclaimer, 4, 0, true}},
    {"AHangCountsAgainstTheCrashBudget",
     {{Doc}, {Crash}, {Doc}, {Crash}, {Doc}, {Crash}, {Doc}, {Unresponsive}, {Watch}, {Watch}},
     {N::Crashing, 3}},
    {"APageThatCannotBeShownWaitsForF5", {{Doc}, {PageFailed}, {Seconds, 600}}, {N::PageFailed, 0}},
    {"F5AfterAPageFailureLoads", {{Doc}, {PageFailed}, {F5}, {Doc}, {Started}}, {N::Disclaimer, 1, 0, true}},
};

INSTANTIATE_TEST_SUITE_P(States, RecoveryTable, testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Before the page was asked for (it could not be written), F5 and the
// engine's empty page change nothing: the panel's reason stays.
TEST(Recovery, NothingIsLoadedOrToldBeforeThePageWasAskedFor) {
  FakeHost host;
  PageRecovery model(host);
  model.UserReload();
  model.Responsive(0, false);
  EXPECT_EQ(host.loads, 0);
  EXPECT_FALSE(host.watch);
  EXPECT_FALSE(host.tryAlarm);
}

// The tries come less and less often, and start over once the widget ran.
TEST(Recovery, TriesComeLessAndLessOftenUntilTheWidgetRuns) {
  Session run;
  run.Do({Op::Doc});
  std::vector<std::chrono::milliseconds> steps;
  for (int i = 0; i < 5; ++i) {
    run.Do({Op::Failed});
    ASSERT_TRUE(run.host.tryAlarm);
    steps.push_back(run.host.tryAlarm->delay);
    run.Do({Op::Try});
    run.Do({Op::Doc});
  }
  EXPECT_EQ(steps, (std::vector<std::chrono::milliseconds>{5s, 10s, 30s, 60s, 60s}));
  run.Do({Op::Started});
  run.Do({Op::F5});
  run.Do({Op::Doc});
  run.Do({Op::Failed});
  EXPECT_EQ(run.host.tryAlarm->delay, 5s);
}

// The hung page is told after kHungNoticeAfter, and restarted by itself
// kHungRestartAfter after it stopped answering.
TEST(Recovery, AHungPageIsToldThenRestartedWithinItsBounds) {
  Session run;
  run.Do({Op::Doc});
  run.Do({Op::Started});
  run.Do({Op::Unresponsive});
  ASSERT_TRUE(run.host.watch);
  const auto notice = run.host.watch->delay;
  run.Do({Op::Watch});
  ASSERT_TRUE(run.host.watch);
  EXPECT_EQ(notice, nolva::kHungNoticeAfter);
  EXPECT_EQ(notice + run.host.watch->delay, nolva::kHungRestartAfter);
}

}  // namespace
