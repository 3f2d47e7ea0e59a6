#pragma once
// Test doubles shared by the tests: a connection that records frames and can be told to
// fail, scripted prompts, a scratch folder, and an environment override that restores itself.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/connection.h"
#include "base/json.h"
#include "dispatch/prompts.h"

class TRecordingConnection : public TConnection {
 public:
  struct TFrame {
    bool Binary;
    std::string Bytes;
  };
  void SendText(const std::string& text) override;
  void SendBinary(const std::vector<uint8_t>& bytes) override;

  std::vector<TFrame> Frames() const;
  std::vector<TJSON> TextFrames() const;  // parsed
  size_t FrameCount() const;
  // Every later send raises EConnectionError (and records nothing).
  std::atomic<bool> FailSends{false};
  // Fails only the send whose (0-based) number is this; -1: none.
  std::atomic<int> FailSendNumber{-1};
  // Ends the connection as the server does (main thread): later sends are dropped, OnEnded
  // runs once, then the slots are cleared.
  void End();
  bool Ended() const { return FEnded.load(); }

 private:
  mutable std::mutex FLock;
  std::vector<TFrame> FFrames;
  int FSendCount = 0;
  std::atomic<bool> FEnded{false};
};

// Prompts that record what was asked and answer from a script (default button when empty).
// A question asked without waiting takes its answer from the script when it is asked, and the
// answer is posted (refused when the question has been withdrawn by then): to the poster given,
// or, without one, kept until the test runs it with RunPosted(). A question already withdrawn
// when asked is not shown (not recorded) and is answered as refused.
class TScriptedPrompts : public TPrompts {
 public:
  explicit TScriptedPrompts(TPromptPoster post = nullptr);
  struct TAsked {
    std::string Caption, Text;
    TMsgDlgType Type;
    TMsgDlgButtons Buttons;
  };
  TModalResult MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                          TMsgDlgButtons buttons) override;
  void MessageDlgAsync(const std::string& caption, const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons,
                       std::shared_ptr<TQuestionWithdrawal> withdrawal,
                       std::function<void(TModalResult)> answer) override;
  // Recorded in Asked() like a box with OK; takes no scripted answer.
  void ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type) override;
  std::vector<TAsked> Asked() const;
  void Answer(TModalResult result);

  // The ask form: records each site asked about and answers from its own script (default:
  // Allow, not remembered).
  void AskSiteAccessAsync(const std::string& site, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                          std::function<void(TSiteAnswer)> answer) override;
  std::vector<std::string> SitesAsked() const;
  void AnswerSite(bool allowed, bool remember);

  // The print dialog: records each list and selection it was shown with and answers from its
  // own script (default: the selected printer, OK).
  struct TPrintDialogAsked {
    std::vector<std::string> Printers;
    std::string Selected;
  };
  TPrintDialogAnswer PrintDialog(const std::vector<std::string>& printers, const std::string& selected) override;
  void PrintDialogAsync(const std::vector<std::string>& printers, const std::string& selected,
                        std::shared_ptr<TQuestionWithdrawal> withdrawal,
                        std::function<void(TPrintDialogAnswer)> answer) override;
  std::vector<TPrintDialogAsked> PrintDialogsAsked() const;
  void AnswerPrintDialog(bool confirmed, const std::string& printerName);

  // Called when a prompt is shown (e.g. to check the page got its error first).
  std::function<void(const TAsked&)> OnAsk;

  // Without a poster of the test's: runs the answers posted so far (and what they post), in
  // order, on the calling thread; the number run.
  size_t RunPosted();
  size_t PostedCount() const;

 private:
  TAsked Record(const std::string& caption, const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons);
  TModalResult NextAnswer(TMsgDlgButtons buttons);
  TSiteAnswer NextSiteAnswer(const std::string& site);
  TPrintDialogAnswer NextPrintDialogAnswer(const std::vector<std::string>& printers, const std::string& selected);

  mutable std::mutex FLock;
  std::vector<TAsked> FAsked;
  std::deque<TModalResult> FAnswers;
  std::vector<std::string> FSitesAsked;
  std::deque<TSiteAnswer> FSiteAnswers;
  std::vector<TPrintDialogAsked> FPrintDialogsAsked;
  std::deque<TPrintDialogAnswer> FPrintDialogAnswers;
  std::deque<std::function<void()>> FPosted;
};

// Installs scripted prompts for one test and restores the default afterwards.
class TPromptsScope {
 public:
  TPromptsScope();
  ~TPromptsScope();
  TScriptedPrompts& operator*() { return *FPrompts; }
  TScriptedPrompts* operator->() { return FPrompts.get(); }

 private:
  std::shared_ptr<TScriptedPrompts> FPrompts;
};

// The descriptors this process has open now.
int OpenDescriptors();

// A fresh folder under the build's temporary area, removed with its content at the end.
class TScratchDir {
 public:
  TScratchDir();
  ~TScratchDir();
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& name) const { return FPath + "/" + name; }

 private:
  std::string FPath;
};

// Sets (or, with unset, removes) an environment variable for one scope.
class TEnvScope {
 public:
  TEnvScope(const std::string& name, const std::string& value, bool unset = false);
  ~TEnvScope();

 private:
  std::string FName, FOld;
  bool FHadOld;
};

std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);
