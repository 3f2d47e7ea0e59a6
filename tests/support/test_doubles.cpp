/*
 * Provides test doubles and helpers. TRecordingConnection records sent frames and can be made to
 * fail. TScriptedPrompts answers from queued answers instead of showing dialogs. Scope objects
 * install prompts, make a temporary directory or set an environment variable, and undo it on
 * destruction; file helpers complete the set. TScriptedPrompts keeps one answer queue per kind of
 * question, falls back to a default when a queue is empty, and records every question. Its
 * asynchronous answers go through a poster, which by default queues steps for RunPosted, so the
 * test decides when answers are delivered. FLock guards its queues and records.
 */
#include "tests/support/test_doubles.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.h"

void TRecordingConnection::SendText(const std::string& text) {
  // After End, sends are dropped without being recorded and without failing.
  if (FEnded) return;
  std::lock_guard<std::mutex> lock(FLock);
  // Every send is numbered from 0, including failed ones, so FailSendNumber picks one particular
  // send; for example, 2 fails the third.
  int number = FSendCount++;
  if (FailSends || number == FailSendNumber) throw EConnectionError("send failed");
  FFrames.push_back({false, text});
}

void TRecordingConnection::SendBinary(const std::vector<uint8_t>& bytes) {
  if (FEnded) return;
  std::lock_guard<std::mutex> lock(FLock);
  int number = FSendCount++;
  if (FailSends || number == FailSendNumber) throw EConnectionError("send failed");
  FFrames.push_back({true, std::string(bytes.begin(), bytes.end())});
}

void TRecordingConnection::End() {
  FEnded = true;
  // OnEnded is moved out and cleared before it runs, so a nested End from inside the handler does
  // not run it twice.
  std::function<void()> ended = std::move(OnEnded);
  OnEnded = nullptr;
  if (ended) ended();
  OnText = nullptr;
  OnBinary = nullptr;
}

std::vector<TRecordingConnection::TFrame> TRecordingConnection::Frames() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FFrames;
}

std::vector<TJSON> TRecordingConnection::TextFrames() const {
  std::vector<TJSON> out;
  for (const auto& f : Frames())
    if (!f.Binary) out.push_back(TJSON::parse(f.Bytes));
  return out;
}

size_t TRecordingConnection::FrameCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FFrames.size();
}

TScriptedPrompts::TScriptedPrompts(TPromptPoster post)
    : TPrompts(post ? std::move(post) : TPromptPoster([this](std::function<void()> step) {
        std::lock_guard<std::mutex> lock(FLock);
        FPosted.push_back(std::move(step));
      })) {}

TScriptedPrompts::TAsked TScriptedPrompts::Record(const std::string& caption, const std::string& text, TMsgDlgType type,
                                                  TMsgDlgButtons buttons) {
  TAsked asked{caption, text, type, buttons};
  // OnAsk runs before the question is recorded and outside FLock, so it may call back into this
  // object, for example Answer.
  if (OnAsk) OnAsk(asked);
  std::lock_guard<std::mutex> lock(FLock);
  FAsked.push_back(asked);
  return asked;
}

TModalResult TScriptedPrompts::NextAnswer(TMsgDlgButtons buttons) {
  std::lock_guard<std::mutex> lock(FLock);
  // With no queued answer, the result of the default button among those offered is returned.
  if (FAnswers.empty()) return ResultOfButton(DefaultButton(buttons));
  TModalResult r = FAnswers.front();
  FAnswers.pop_front();
  return r;
}

TModalResult TScriptedPrompts::MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                                          TMsgDlgButtons buttons) {
  Record(caption, text, type, buttons);
  return NextAnswer(buttons);
}

void TScriptedPrompts::MessageDlgAsync(const std::string& caption, const std::string& text, TMsgDlgType type,
                                       TMsgDlgButtons buttons, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                       std::function<void(TModalResult)> answer) {
  // When RefusedAsWithdrawn returns true, the question is neither recorded nor answered from the
  // queue.
  if (RefusedAsWithdrawn(withdrawal, answer, ClosedResult(buttons))) return;
  Record(caption, text, type, buttons);
  // The answer is taken from the queue now, in the order questions are asked, and handed to
  // PostAnswer together with the closed result.
  PostAnswer(withdrawal, std::move(answer), NextAnswer(buttons), ClosedResult(buttons));
}

void TScriptedPrompts::ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type) {
  // A message is recorded as offering only OK and takes no queued answer.
  Record(caption, text, type, mbOK);
}

std::vector<TScriptedPrompts::TAsked> TScriptedPrompts::Asked() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FAsked;
}

void TScriptedPrompts::Answer(TModalResult result) {
  std::lock_guard<std::mutex> lock(FLock);
  FAnswers.push_back(result);
}

TSiteAnswer TScriptedPrompts::NextSiteAnswer(const std::string& site) {
  std::lock_guard<std::mutex> lock(FLock);
  FSitesAsked.push_back(site);
  // With no scripted answer, the default is allowed and not remembered.
  if (FSiteAnswers.empty()) return {true, false};
  TSiteAnswer answer = FSiteAnswers.front();
  FSiteAnswers.pop_front();
  return answer;
}

void TScriptedPrompts::AskSiteAccessAsync(const std::string& site, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                          std::function<void(TSiteAnswer)> answer) {
  if (RefusedAsWithdrawn(withdrawal, answer, TSiteAnswer{})) return;
  // The site is recorded in SitesAsked only when the question was not withdrawn.
  PostAnswer(withdrawal, std::move(answer), NextSiteAnswer(site), TSiteAnswer{});
}

std::vector<std::string> TScriptedPrompts::SitesAsked() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FSitesAsked;
}

void TScriptedPrompts::AnswerSite(bool allowed, bool remember) {
  std::lock_guard<std::mutex> lock(FLock);
  FSiteAnswers.push_back({allowed, remember});
}

TPrintDialogAnswer TScriptedPrompts::NextPrintDialogAnswer(const std::vector<std::string>& printers,
                                                           const std::string& selected) {
  std::lock_guard<std::mutex> lock(FLock);
  FPrintDialogsAsked.push_back({printers, selected});
  // With no scripted answer, the default is confirmed with the printer that was already selected.
  if (FPrintDialogAnswers.empty()) return {true, selected};
  TPrintDialogAnswer answer = FPrintDialogAnswers.front();
  FPrintDialogAnswers.pop_front();
  return answer;
}

TPrintDialogAnswer TScriptedPrompts::PrintDialog(const std::vector<std::string>& printers,
                                                 const std::string& selected) {
  return NextPrintDialogAnswer(printers, selected);
}

void TScriptedPrompts::PrintDialogAsync(const std::vector<std::string>& printers, const std::string& selected,
                                        std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                        std::function<void(TPrintDialogAnswer)> answer) {
  if (RefusedAsWithdrawn(withdrawal, answer, TPrintDialogAnswer{})) return;
  PostAnswer(withdrawal, std::move(answer), NextPrintDialogAnswer(printers, selected), TPrintDialogAnswer{});
}

std::vector<TScriptedPrompts::TPrintDialogAsked> TScriptedPrompts::PrintDialogsAsked() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FPrintDialogsAsked;
}

void TScriptedPrompts::AnswerPrintDialog(bool confirmed, const std::string& printerName) {
  std::lock_guard<std::mutex> lock(FLock);
  FPrintDialogAnswers.push_back({confirmed, printerName});
}

size_t TScriptedPrompts::RunPosted() {
  size_t count = 0;
  for (;;) {
    std::function<void()> step;
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (FPosted.empty()) return count;
      step = std::move(FPosted.front());
      FPosted.pop_front();
    }
    // Each step runs outside FLock, so it may post further steps. This same call then runs those
    // too, and the count includes them.
    step();
    ++count;
  }
}

size_t TScriptedPrompts::PostedCount() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FPosted.size();
}

// Installs a fresh scripted prompts object on construction; the destructor installs nullptr.
TPromptsScope::TPromptsScope() : FPrompts(std::make_shared<TScriptedPrompts>()) { SetPrompts(FPrompts); }
TPromptsScope::~TPromptsScope() { SetPrompts(nullptr); }

TScratchDir::TScratchDir() {
  // mkdtemp replaces the trailing XXXXXX with a unique name and creates the directory with
  // owner-only access. The vector gives it a writable, NUL-terminated buffer.
  std::string base = std::filesystem::temp_directory_path().string() + "/vlmr-test-XXXXXX";
  std::vector<char> name(base.begin(), base.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
  FPath = name.data();
}

int OpenDescriptors() {
  int count = 0;
  // Counts the entries of /proc/self/fd. The iterator's own descriptor is open while counting, so
  // it is included.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TScratchDir::~TScratchDir() {
  std::error_code ignored;
  // Owner permissions are added back on the top directory first, so a test that took them away
  // does not block removal. Errors are ignored.
  std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(FPath, ignored);
}

TEnvScope::TEnvScope(const std::string& name, const std::string& value, bool unset) : FName(name) {
  // The old value is copied before setenv, because getenv's pointer may not stay valid once the
  // environment changes.
  const char* old = std::getenv(name.c_str());
  FHadOld = old != nullptr;
  if (old) FOld = old;
  if (unset)
    ::unsetenv(name.c_str());
  else
    ::setenv(name.c_str(), value.c_str(), 1);
}

TEnvScope::~TEnvScope() {
  // Restores the earlier value, or removes the variable if it had none. This also applies when the
  // scope unset it.
  if (FHadOld)
    ::setenv(FName.c_str(), FOld.c_str(), 1);
  else
    ::unsetenv(FName.c_str());
}

std::string ReadWholeFile(const std::string& path) {
  // A missing or unreadable file gives an empty string rather than an error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteWholeFile(const std::string& path, const std::string& content) {
  // Truncates any existing file. A failure to open or write is not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}
