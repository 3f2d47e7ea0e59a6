// The watcher's passes over a scripted status source: reports, final states, lost jobs,
// callbacks that throw, unsubscribe or finish their handler, and stopping. Also run under TSan.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/event_log.h"
#include "printing/print_jobs_watcher.h"
#include "dispatch/subscriber_manager.h"
#include "tests/support/wait_until.h"
#include "tests/support/test_doubles.h"

namespace {
using namespace std::chrono_literals;

// Builds an answered result for job id in the given state. CreateHolders runs before the SetValue
// calls, which write into those holders. The description comes from the watcher's own
// JobStateName.
TJobQueryResult Answer(int32_t id, uint32_t state) {
  TJobQueryResult result;
  result.Outcome = TJobQueryOutcome::jqAnswered;
  result.Status.CreateHolders();
  result.Status.JobId.SetValue(static_cast<uint32_t>(id));
  result.Status.State.SetValue(state);
  result.Status.StateDescription.SetValue(TPrintJobsWatcher::JobStateName(state));
  return result;
}

// A result with only the outcome set and no status holders created. It covers the not-found,
// no-answer and answered-but-empty cases.
TJobQueryResult Outcome(TJobQueryOutcome outcome) {
  TJobQueryResult result;
  result.Outcome = outcome;
  return result;
}

// Answers each job with what it was last given (no answer for a job it was never told of).
class TScriptedSource : public TJobStatusSource {
 public:
  // Replaces any earlier answer for the job, so later passes see the new one.
  void Set(int32_t id, TJobQueryResult result) {
    std::lock_guard<std::mutex> lock(FLock);
    FAnswers[id] = std::move(result);
  }
  // Records the id and copies the answer under the lock; a job never Set gets a
  // default-constructed result. The notify comes after the lock is released, and it wakes
  // WaitForQueries to recheck the count.
  TJobQueryResult QueryJobStatus(int32_t id) override {
    TJobQueryResult result;
    {
      std::lock_guard<std::mutex> lock(FLock);
      FAsked.push_back(id);
      auto it = FAnswers.find(id);
      if (it != FAnswers.end()) result = it->second;
    }
    FQueried.notify_all();
    return result;
  }
  // Swapping empties the record, so the next check sees only queries made after this call.
  std::vector<int32_t> TakeAsked() {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<int32_t> asked;
    asked.swap(FAsked);
    return asked;
  }
  // Waits until at least count queries were made since the last TakeAsked.
  bool WaitForQueries(size_t count, std::chrono::milliseconds timeout = 5s) {
    // The predicate counts only queries made since the last TakeAsked. On timeout with fewer
    // queries it returns false, which the ASSERTs turn into a failure instead of a hang.
    std::unique_lock<std::mutex> lock(FLock);
    return FQueried.wait_for(lock, timeout, [&] { return FAsked.size() >= count; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FQueried;
  std::map<int32_t, TJobQueryResult> FAnswers;
  std::vector<int32_t> FAsked;
};

// A callback target that records every report; Extra runs inside the call.
class TRecorder {
 public:
  // Keeps the status as JSON taken during the call, so a report never holds the reference that was
  // passed in.
  struct TReport {
    uint32_t Id;
    TJSON Json;
    bool Last;
  };
  // The report is stored under the lock and Extra runs after it is released. An Extra that blocks,
  // throws or calls back into the watcher never holds FLock, and the report stays recorded even
  // when Extra throws.
  void OnUpdate(uint32_t id, const TPrintJobStatus& status, bool last) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FReports.push_back({id, status.ToJSON(), last});
    }
    if (Extra) Extra(id, status, last);
  }
  std::vector<TReport> Take() {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<TReport> reports;
    reports.swap(FReports);
    return reports;
  }
  std::function<void(uint32_t, const TPrintJobStatus&, bool)> Extra;

 private:
  std::mutex FLock;
  std::vector<TReport> FReports;
};

// FreedTargetIsNeverCalled expects the event made here not to keep the recorder alive.
TPrintJobUpdateEvent Callback(const std::shared_ptr<TRecorder>& recorder) {
  return TPrintJobUpdateEvent(recorder, &TRecorder::OnUpdate);
}

class PrintJobsWatcherTest : public ::testing::Test {
 protected:
  // Sink and Source are raw pointers kept before ownership moves into the log and the watcher, and
  // they stay valid as long as those owners. The 5ms pause lets the threaded tests see several
  // passes quickly.
  PrintJobsWatcherTest() {
    auto sink = std::make_unique<TMemoryLogSink>();
    Sink = sink.get();
    Log = std::make_shared<TEventLog>(std::move(sink));
    auto source = std::make_unique<TScriptedSource>();
    Source = source.get();
    Watcher = std::make_unique<TPrintJobsWatcher>(std::move(source), Log, 5ms);
  }
  TMemoryLogSink* Sink;
  std::shared_ptr<TEventLog> Log;
  TScriptedSource* Source;
  std::unique_ptr<TPrintJobsWatcher> Watcher;
  std::shared_ptr<TRecorder> Recorder = std::make_shared<TRecorder>();
};

// Each state from 3 to 9 gets its own job, 100 + state. For state 5, job 105 gets one report with
// Last false and stays subscribed. For state 6, job 106 gets Last true and is dropped. The test
// expects every state from 6 up to be final.
TEST_F(PrintJobsWatcherTest, FinalStatesAreReportedLastAndDropped) {
  for (uint32_t state = 3; state <= 9; ++state) {
    const int32_t id = static_cast<int32_t>(100 + state);
    Source->Set(id, Answer(id, state));
    Watcher->SubscribeJob(id, Callback(Recorder));
    Watcher->RunPass();
    const bool final = state >= 6;
    auto reports = Recorder->Take();
    ASSERT_EQ(reports.size(), 1u) << state;
    EXPECT_EQ(reports[0].Id, static_cast<uint32_t>(id));
    EXPECT_EQ(reports[0].Json["state"], state);
    EXPECT_EQ(reports[0].Last, final) << state;
    EXPECT_EQ(Watcher->IsSubscribed(id), !final) << state;
    // Without this, jobs still held from earlier rounds would be reported again in the next pass,
    // and the size check of 1 would fail.
    Watcher->UnsubscribeJob(id);
  }
}

TEST_F(PrintJobsWatcherTest, EveryPassReportsEveryJobInSubscriptionOrder) {
  // Job 1 is in a final state and job 2 is not, so the first pass both drops one job and keeps
  // one.
  Source->Set(1, Answer(1, 9));
  Source->Set(2, Answer(2, 4));
  Watcher->SubscribeJob(1, Callback(Recorder));
  Watcher->SubscribeJob(2, Callback(Recorder));
  Watcher->RunPass();
  auto reports = Recorder->Take();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Id, 1u);
  EXPECT_TRUE(reports[0].Last);
  EXPECT_EQ(reports[1].Id, 2u);
  EXPECT_FALSE(reports[1].Last);
  // Queries follow subscription order, one per job.
  EXPECT_EQ(Source->TakeAsked(), (std::vector<int32_t>{1, 2}));

  // Unchanged, the held job is reported again; the finished one is not asked again.
  Watcher->RunPass();
  // After job 1 is dropped, the two further passes ask only job 2, once each, and report it twice
  // with Last false.
  Watcher->RunPass();
  EXPECT_EQ(Source->TakeAsked(), (std::vector<int32_t>{2, 2}));
  reports = Recorder->Take();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[1].Last);
}

// The same target subscribed twice counts as two entries for the job, yet the job is asked only
// once per pass.
TEST_F(PrintJobsWatcherTest, SameCallbackTwiceGetsEveryReportTwice) {
  Source->Set(5, Answer(5, 3));
  Watcher->SubscribeJob(5, Callback(Recorder));
  Watcher->SubscribeJob(5, Callback(Recorder));
  Watcher->RunPass();
  EXPECT_EQ(Recorder->Take().size(), 2u);
  Source->Set(5, Answer(5, 9));
  Watcher->RunPass();
  auto reports = Recorder->Take();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].Last && reports[1].Last);
  // No TakeAsked ran earlier in this test, so both passes are counted here: 2 passes × 1 job.
  EXPECT_EQ(Source->TakeAsked().size(), 2u);  // one request per job and pass
}

// For each job the throwing callback comes before Recorder, so the callback after a throw must
// still run. Each of the two throws adds one log entry.
TEST_F(PrintJobsWatcherTest, ThrowingCallbackIsLoggedAndThePassGoesOn) {
  auto thrower = std::make_shared<TRecorder>();
  thrower->Extra = [](uint32_t, const TPrintJobStatus&, bool) { throw std::runtime_error("page gone"); };
  Source->Set(1, Answer(1, 5));
  Source->Set(2, Answer(2, 9));
  Watcher->SubscribeJob(1, Callback(thrower));
  Watcher->SubscribeJob(1, Callback(Recorder));
  Watcher->SubscribeJob(2, Callback(thrower));
  Watcher->SubscribeJob(2, Callback(Recorder));
  Watcher->RunPass();
  auto reports = Recorder->Take();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Id, 1u);
  EXPECT_EQ(reports[1].Id, 2u);
  EXPECT_FALSE(Watcher->IsSubscribed(2));  // a final job is dropped even when a callback threw
  auto entries = Sink->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].Text.find("Print job 1 status callback failed. Reason: page gone"), std::string::npos)
      << entries[0].Text;
}

// A not-found job gets exactly one report, marked last. Its JSON carries the id, and every other
// key is null.
TEST_F(PrintJobsWatcherTest, JobTheServerNoLongerKnowsGetsOneLastReportWithItsIdOnly) {
  Source->Set(8, Outcome(TJobQueryOutcome::jqNotFound));
  Watcher->SubscribeJob(8, Callback(Recorder));
  Watcher->RunPass();
  auto reports = Recorder->Take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].Last);
  EXPECT_EQ(reports[0].Json["id"], 8);
  for (const auto& [key, value] : reports[0].Json.items())
    if (key != "id") {
      EXPECT_TRUE(value.is_null()) << key;
    }
  EXPECT_FALSE(Watcher->IsSubscribed(8));
}

// Job 3 gets no answer; job 4 is answered, but its status has no holders. Neither is reported or
// dropped, and both are asked on every pass: 3, 4, 3, 4.
TEST_F(PrintJobsWatcherTest, NoAnswerOrEmptyStatusReportsNothingAndKeepsTheJob) {
  Source->Set(3, Outcome(TJobQueryOutcome::jqNoAnswer));
  Source->Set(4, Outcome(TJobQueryOutcome::jqAnswered));  // answered, but no job described
  Watcher->SubscribeJob(3, Callback(Recorder));
  Watcher->SubscribeJob(4, Callback(Recorder));
  Watcher->RunPass();
  Watcher->RunPass();
  EXPECT_TRUE(Recorder->Take().empty());
  EXPECT_EQ(Source->TakeAsked(), (std::vector<int32_t>{3, 4, 3, 4}));
  // Once job 3 answers with a final state it gets one report and is dropped. Job 4 is still held,
  // so one job remains.
  Source->Set(3, Answer(3, 9));
  Watcher->RunPass();
  EXPECT_EQ(Recorder->Take().size(), 1u);
  EXPECT_EQ(Watcher->SubscribedCount(), 1u);
}

TEST_F(PrintJobsWatcherTest, FreedTargetIsNeverCalled) {
  auto gone = std::make_shared<TRecorder>();
  bool called = false;
  gone->Extra = [&](uint32_t, const TPrintJobStatus&, bool) { called = true; };
  Source->Set(6, Answer(6, 5));
  Watcher->SubscribeJob(6, Callback(gone));
  Watcher->SubscribeJob(6, Callback(Recorder));
  // Drops the test's own owner of gone while its callback is still subscribed to job 6.
  gone.reset();
  Watcher->RunPass();
  EXPECT_FALSE(called);
  EXPECT_EQ(Recorder->Take().size(), 1u);
}

TEST_F(PrintJobsWatcherTest, CallbackMayUnsubscribeAndSubscribeWithoutWaitingOnItself) {
  Source->Set(1, Answer(1, 5));
  Source->Set(2, Answer(2, 5));
  auto other = std::make_shared<TRecorder>();
  // Runs on the watcher's pass thread inside job 1's callback, calling back into the watcher. The
  // watcher must not wait for the callback it is running from.
  Recorder->Extra = [&](uint32_t id, const TPrintJobStatus&, bool) {
    if (id == 1) {
      Watcher->UnsubscribeJob(1);
      Watcher->SubscribeJob(3, Callback(other));  // first asked in the next pass
    }
  };
  Watcher->SubscribeJob(1, Callback(Recorder));
  // Subscribed after Recorder for the same job, so the unsubscribe in Recorder's callback removes
  // it before its turn.
  Watcher->SubscribeJob(1, Callback(other));  // not called: its job went in the first callback
  Watcher->SubscribeJob(2, Callback(Recorder));
  Watcher->RunPass();
  EXPECT_EQ(Recorder->Take().size(), 2u);
  EXPECT_TRUE(other->Take().empty());
  // Job 3 was added during the pass but is not asked in it.
  EXPECT_EQ(Source->TakeAsked(), (std::vector<int32_t>{1, 2}));
  Watcher->RunPass();
  // In the next pass job 3 is asked after job 2, in the order it was subscribed.
  EXPECT_EQ(Source->TakeAsked(), (std::vector<int32_t>{2, 3}));
}

TEST_F(PrintJobsWatcherTest, UnsubscribeFromAnotherThreadWaitsForTheRunningCallback) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  std::once_flag once;
  // The watcher thread keeps making passes once it is released. call_once keeps a second pass from
  // setting entered twice, which would throw.
  Recorder->Extra = [&](uint32_t, const TPrintJobStatus&, bool) {
    std::call_once(once, [&] { entered.set_value(); });
    released.wait();
    returned = true;
  };
  Source->Set(9, Answer(9, 5));
  Watcher->SubscribeJob(9, Callback(Recorder));
  Watcher->Start();
  entered.get_future().wait();
  // Unsubscribes from a second thread while the callback is blocked on released. It returns
  // whether the callback had returned by the time UnsubscribeJob came back.
  auto unsubscribed = std::async(std::launch::async, [&] {
    Watcher->UnsubscribeJob(9);
    return returned.load();
  });
  // Still pending after 100ms, because UnsubscribeJob waits for the callback under way.
  EXPECT_EQ(unsubscribed.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(unsubscribed.get());  // the callback had returned before UnsubscribeJob did
  Watcher->Stop();
  EXPECT_FALSE(Watcher->IsSubscribed(9));
}

TEST_F(PrintJobsWatcherTest, StopEndsThePauseAtOnce) {
  auto source = std::make_unique<TScriptedSource>();
  TScriptedSource* raw = source.get();
  // A 60s pause, so a Stop that waited out the pause would miss the 1s bound checked below.
  TPrintJobsWatcher slow(std::move(source), Log, 60s);
  raw->Set(1, Answer(1, 4));
  slow.SubscribeJob(1, Callback(Recorder));
  slow.Start();
  // After the first query the thread is in its first pass or in the pause that follows it.
  ASSERT_TRUE(raw->WaitForQueries(1));
  const auto begin = std::chrono::steady_clock::now();
  slow.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_FALSE(slow.Running());
}

// With a 5ms pause, three queries of a job in state 4 each lead to one report. The check after
// Stop expects those reports to be in by then.
TEST_F(PrintJobsWatcherTest, ThreadReportsAboutOncePerPause) {
  Source->Set(1, Answer(1, 4));
  Watcher->SubscribeJob(1, Callback(Recorder));
  Watcher->Start();
  ASSERT_TRUE(Source->WaitForQueries(3));
  Watcher->Stop();
  EXPECT_GE(Recorder->Take().size(), 3u);
}

// After job 1's final report the test expects the watcher to keep no cached statuses for it and no
// job to be found by name.
TEST_F(PrintJobsWatcherTest, NothingIsRememberedByName) {
  Source->Set(1, Answer(1, 9));
  Watcher->SubscribeJob(1, Callback(Recorder));
  Watcher->RunPass();
  EXPECT_EQ(Watcher->FindJobIdByName(""), 0u);
  EXPECT_TRUE(Watcher->GetCachedStatuses(1).empty());
}

// --- with the real dispatcher: a handler that finishes inside its callback

std::atomic<int> gProbeDestroyed{0};
// The handler is created by the dispatcher's factory, so the test cannot hold it and observes its
// end through these globals.
std::atomic<bool> gProbeDestroyedInCallbackThread{false};

class TJobProbeHandler : public TSubscriber {
 public:
  using TSubscriber::TSubscriber;
  // Takes every job still listed off the watcher. It then records whether it ran on the thread
  // that made the last status callback.
  ~TJobProbeHandler() override {
    // As the print-job handlers do: jobs still watched are taken off the watcher.
    for (int32_t job : FJobs) PrintJobsWatcher()->UnsubscribeJob(job);
    gProbeDestroyedInCallbackThread = std::this_thread::get_id() == FCallbackThread.load();
    ++gProbeDestroyed;
  }
  // Each job is subscribed with a shared pointer to this handler obtained from shared_from_this.
  void CreateFromJSON(TJSON& data) override {
    for (const TJSON& job : data["jobs"]) {
      FJobs.push_back(job.get<int32_t>());
      PrintJobsWatcher()->SubscribeJob(
          job.get<int32_t>(),
          TPrintJobUpdateEvent(std::static_pointer_cast<TJobProbeHandler>(shared_from_this()),
                               &TJobProbeHandler::JobStatusChanged));
    }
  }
  // Each status goes out as a frame sent with false. On a job's last report that job leaves FJobs
  // under the lock. Only when none are left is the done result sent with true. For jobs [11,12], a
  // final 11 leaves {12} and sends no result; a later final 12 empties the list and sends it.
  void JobStatusChanged(uint32_t id, const TPrintJobStatus& status, bool last) {
    FCallbackThread = std::this_thread::get_id();
    TJSON json = status.ToJSON();
    SendJSON(json, false);
    if (!last) return;
    bool done;
    {
      std::lock_guard<std::mutex> lock(FLock);
      std::erase(FJobs, static_cast<int32_t>(id));
      done = FJobs.empty();
    }
    if (done) {
      TJSON result = {{"result", "ClientPrintJob done"}};
      SendJSON(result, true);
    }
  }

 private:
  std::mutex FLock;
  std::vector<int32_t> FJobs;
  // Atomic because the watcher thread writes it and the destructor reads it, on whichever thread
  // the handler ends.
  std::atomic<std::thread::id> FCallbackThread{};
};

// A dispatcher over a recording connection with one probe handler watching the jobs given.
struct TProbeRig {
  // Points the services at the test's watcher and registers the probe for the ping kind. It then
  // feeds one text message whose data is a JSON string: for id "h1" and jobs "[11,12]", data holds
  // {"jobs":[11,12]}. The destruction counter is reset before the handler exists.
  TProbeRig(TPrintJobsWatcher& watcher, const std::string& id, const std::string& jobs) {
    auto services = std::make_shared<TAgentServices>();
    services->PrintJobsWatcher = &watcher;
    manager = TSubscriberManager::Create(services, connection);
    RegisterSubscriberClass<TJobProbeHandler>(TMessageKind::mkPing);
    gProbeDestroyed = 0;
    manager->HandleTextMessage(R"({"id":")" + id + R"(","type":")" + TypeOfMessageKind(TMessageKind::mkPing) +
                               R"(","data":"{\"jobs\":)" + jobs + R"(}"})");
    ClearSubscriberFactories();
  }
  // Clearing both slots releases what they hold of the dispatcher at the end of each test.
  ~TProbeRig() {
    // What the connection does when it ends: its slots let go of the dispatcher.
    connection->OnText = nullptr;
    connection->OnBinary = nullptr;
  }
  std::shared_ptr<TRecordingConnection> connection = std::make_shared<TRecordingConnection>();
  std::shared_ptr<TSubscriberManager> manager;
};

// Job 11 is final from the start, and job 12 stays in progress until it is switched to a final
// state below. The handler should end on the watcher thread right after its last callback.
TEST_F(PrintJobsWatcherTest, HandlerFinishingInsideItsCallbackIsFreedAfterTheCall) {
  Source->Set(11, Answer(11, 9));
  Source->Set(12, Answer(12, 5));
  TProbeRig rig(*Watcher, "h1", "[11,12]");
  auto& [connection, manager] = rig;
  ASSERT_EQ(manager->SubscriberCount(), 1u);
  Watcher->Start();
  // Three queries mean job 11 is already dropped and job 12 was reported once, not as last, before
  // it is switched to final.
  ASSERT_TRUE(Source->WaitForQueries(3));  // 11, 12, then 12 again
  Source->Set(12, Answer(12, 9));
  WaitUntil([] { return gProbeDestroyed.load() != 0; }, 5000ms, 1ms);
  Watcher->Stop();

  EXPECT_EQ(gProbeDestroyed.load(), 1);
  EXPECT_TRUE(gProbeDestroyedInCallbackThread.load());
  EXPECT_EQ(manager->SubscriberCount(), 0u);
  EXPECT_EQ(Watcher->SubscribedCount(), 0u);
  std::vector<TJSON> frames = connection->TextFrames();
  // The test expects job 12's final status third from the end, then the done result, then a last
  // frame marked true.
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[frames.size() - 2]["data"]["result"], "ClientPrintJob done");
  EXPECT_EQ(frames.back()["last"], true);
  EXPECT_EQ(frames[frames.size() - 3]["data"]["id"], 12);
  EXPECT_EQ(frames[frames.size() - 3]["data"]["state"], 9);
}

// Job 21 never reaches a final state. The handler can end only when the dispatcher releases it,
// possibly while the watcher thread is inside its callback.
TEST_F(PrintJobsWatcherTest, HandlerReleasedOnAnotherThreadTakesItsJobsOff) {
  Source->Set(21, Answer(21, 5));
  TProbeRig rig(*Watcher, "h2", "[21]");
  auto& [connection, manager] = rig;
  Watcher->Start();
  ASSERT_TRUE(Source->WaitForQueries(2));
  manager->ClearSubscribers();  // the connection ended: the handler goes, here or after its call
  const size_t sent = connection->FrameCount();
  // Discards the queries recorded so far; the list itself is not used.
  Source->TakeAsked();
  // 30ms is about six 5ms pauses, long enough for extra frames to appear if the job were still
  // watched.
  std::this_thread::sleep_for(30ms);
  Watcher->Stop();
  EXPECT_EQ(gProbeDestroyed.load(), 1);
  EXPECT_FALSE(Watcher->IsSubscribed(21));
  EXPECT_LE(connection->FrameCount(), sent + 1);  // at most the call that was running
}

}  // namespace
