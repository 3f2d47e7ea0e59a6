#pragma once
// TPrompts: the one way the agent asks the person at the desk anything (message boxes, the
// ask form, the print dialog; later the duplex prompt). The program installs the Qt prompts,
// or, when VLMR_DIALOG_LOG names a file, prompts that answer with the default button and
// append "caption<TAB>text<TAB>answer" to that file. Unit tests install a scripted fake.
//
// A question is asked without waiting (the ...Async prompts, main thread only): the call
// returns at once and its answer runs later on the main thread, exactly once, also when the
// question is withdrawn (then as refused or closed). No thread waits inside a dialog's loop;
// a thread other than the main one asks through AskFromWorker (dispatch/prompt_wait.h).
// Boxes that need no answer (ShowMessage) are shown without waiting, from any thread.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Buttons as a set of flags, in the order a dialog shows them; the first is the default.
enum TMsgDlgBtn : unsigned {
  mbYes = 1u << 0,
  mbNo = 1u << 1,
  mbOK = 1u << 2,
  mbCancel = 1u << 3,
  mbAbort = 1u << 4,
  mbRetry = 1u << 5,
  mbIgnore = 1u << 6,
  mbAll = 1u << 7,
  mbNoToAll = 1u << 8,
  mbYesToAll = 1u << 9,
  mbClose = 1u << 10,
};
using TMsgDlgButtons = unsigned;

enum class TModalResult { mrNone, mrOk, mrCancel, mrAbort, mrRetry, mrIgnore, mrYes, mrNo, mrAll, mrNoToAll, mrYesToAll, mrClose };

inline constexpr const char* kDialogCaption = "Velmora";

TModalResult ResultOfButton(TMsgDlgBtn button);
// The default button of a set: the first one in the order above.
TMsgDlgBtn DefaultButton(TMsgDlgButtons buttons);
// The answer of a box closed without a button (Escape, withdrawn): Cancel when it has one.
TModalResult ClosedResult(TMsgDlgButtons buttons);
const char* ModalResultName(TModalResult result);

// The ask form's texts.
inline constexpr const char* kAskFormQuestion = "This website is trying to connect to Velmora";
inline constexpr const char* kUnknownWebsite = "Unknown Website";
inline constexpr const char* kAskFormRemember = "Don't ask again for this site";

// The answer of the ask form: Allow (true) or Block, Escape or the window's close (false), and
// whether "Don't ask again for this site" was checked.
struct TSiteAnswer {
  bool Allowed = false;
  bool Remember = false;
};

// Lets whoever asked withdraw an open question whose answer is no longer wanted (the page
// that asked has gone, the worker that asked gave up): the prompt then closes and answers as
// refused. Main thread only (it may be made elsewhere and handed over).
class TQuestionWithdrawal {
 public:
  void Withdraw() {
    FWithdrawn = true;
    if (auto close = std::move(FClose)) close();
  }
  bool Withdrawn() const { return FWithdrawn; }
  // The prompt's side: close runs on Withdraw while the question is open; an empty function
  // clears it when the question closes.
  void OnWithdraw(std::function<void()> close) { FClose = std::move(close); }

 private:
  bool FWithdrawn = false;
  std::function<void()> FClose;
};

// The print dialog's caption, and its answer: OK with the printer chosen, or cancelled.
inline constexpr const char* kPrintDialogCaption = "Print";
struct TPrintDialogAnswer {
  bool Confirmed = false;
  std::string PrinterName;
};

// Runs a step on the main thread later (queued); it never runs the step inside the call.
using TPromptPoster = std::function<void(std::function<void()>)>;

// The answer wrapped so that it runs at most once, whichever way comes first (main thread).
template <class TAnswer>
std::function<void(TAnswer)> AnswerOnce(std::function<void(TAnswer)> answer) {
  auto slot = std::make_shared<std::function<void(TAnswer)>>(std::move(answer));
  return [slot](TAnswer value) {
    std::function<void(TAnswer)> once = std::exchange(*slot, nullptr);
    if (once) once(std::move(value));
  };
}

class TPrompts {
 public:
  // post runs the answers of the asynchronous prompts on the main thread. Without one (the
  // stand-in used before the program installs its prompts) they run at once.
  explicit TPrompts(TPromptPoster post = nullptr) : FPost(std::move(post)) {}
  virtual ~TPrompts() = default;

  // A box; the answer is the button chosen. The default answers with the default button.
  virtual void MessageDlgAsync(const std::string& caption, const std::string& text, TMsgDlgType type,
                               TMsgDlgButtons buttons, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                               std::function<void(TModalResult)> answer);
  // The ask form for one site text; an empty one shows "Unknown Website" and cannot be
  // remembered. The default answer is its default button, Allow, not remembered; a withdrawn
  // question is answered Block, not remembered.
  virtual void AskSiteAccessAsync(const std::string& site, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                  std::function<void(TSiteAnswer)> answer);
  // The print dialog over the printer list, with selected chosen at first. The default answer
  // is its default button, OK, with selected; a withdrawn one is cancelled.
  virtual void PrintDialogAsync(const std::vector<std::string>& printers, const std::string& selected,
                                std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                std::function<void(TPrintDialogAnswer)> answer);
  // A box with only OK that nobody waits for: any thread; returns at once.
  virtual void ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type);

  // The same questions asked and waited for in the calling thread. Only the printing code
  // that still asks from inside a document (the print dialog of the user-selected kind, the
  // manual-duplex prompt) and the start-up boxes shown before the event loop runs use them.
  virtual TModalResult MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                                  TMsgDlgButtons buttons) = 0;
  virtual TPrintDialogAnswer PrintDialog(const std::vector<std::string>& printers, const std::string& selected) {
    return {true, selected};
  }

 protected:
  // Runs step on the main thread later (at once without a poster).
  void Post(std::function<void()> step) const;
  // Posts given to answer, or refused when the question has been withdrawn by then.
  template <class TAnswer>
  void PostAnswer(const std::shared_ptr<TQuestionWithdrawal>& withdrawal, std::function<void(TAnswer)> answer,
                  TAnswer given, TAnswer refused) const {
    Post([withdrawal, answer = std::move(answer), given = std::move(given), refused = std::move(refused)] {
      answer(withdrawal && withdrawal->Withdrawn() ? refused : given);
    });
  }
  // A question withdrawn before it is shown is not shown: it is answered refused (posted), true.
  template <class TAnswer>
  bool RefusedAsWithdrawn(const std::shared_ptr<TQuestionWithdrawal>& withdrawal, std::function<void(TAnswer)>& answer,
                          TAnswer refused) const {
    if (!withdrawal || !withdrawal->Withdrawn()) return false;
    PostAnswer(withdrawal, std::move(answer), refused, refused);
    return true;
  }
  const TPromptPoster& Poster() const { return FPost; }

 private:
  TPromptPoster FPost;
};

// The prompts every caller uses. SetPrompts replaces them (the program at start, tests).
TPrompts& Prompts();
void SetPrompts(std::shared_ptr<TPrompts> prompts);

// Answers every prompt with its default button and logs it to a file (VLMR_DIALOG_LOG): the
// line is written at once, the answer is posted.
class TLoggingPrompts : public TPrompts {
 public:
  TLoggingPrompts(std::string logFile, TPromptPoster post) : TPrompts(std::move(post)), FLogFile(std::move(logFile)) {}
  void MessageDlgAsync(const std::string& caption, const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons,
                       std::shared_ptr<TQuestionWithdrawal> withdrawal,
                       std::function<void(TModalResult)> answer) override;
  void AskSiteAccessAsync(const std::string& site, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                          std::function<void(TSiteAnswer)> answer) override;
  void PrintDialogAsync(const std::vector<std::string>& printers, const std::string& selected,
                        std::shared_ptr<TQuestionWithdrawal> withdrawal,
                        std::function<void(TPrintDialogAnswer)> answer) override;
  void ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type) override;
  TModalResult MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                          TMsgDlgButtons buttons) override;
  TPrintDialogAnswer PrintDialog(const std::vector<std::string>& printers, const std::string& selected) override;

 protected:
  void AppendLine(const std::string& caption, const std::string& text, const std::string& answer);

 private:
  // The line of a box answered with its default, and that answer.
  TModalResult LogBox(const std::string& caption, const std::string& text, TMsgDlgButtons buttons);
  void LogPrintDialog(const std::string& selected);

  std::string FLogFile;
};
