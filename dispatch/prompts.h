#pragma once
// TPrompts: the one way the agent asks the person at the desk anything (message boxes, the
// ask form, the print dialog; later the duplex prompt). The program installs the Qt prompts,
// or, when VLMR_DIALOG_LOG names a file, prompts that answer at once with the default button
// and append "caption<TAB>text<TAB>answer" to that file. Unit tests install a scripted fake.
// Prompts that need an answer are modal; implementations run them on the main thread
// whichever thread asks. Boxes that need none (ShowMessage) are shown without waiting.
#include <functional>
#include <memory>
#include <string>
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
// that asked has gone): the prompt then closes as refused. Main thread.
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

class TPrompts {
 public:
  virtual ~TPrompts() = default;
  virtual TModalResult MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                                  TMsgDlgButtons buttons) = 0;
  // A box with only OK that nobody waits for: any thread; returns at once.
  virtual void ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type) {
    MessageDlg(caption, text, type, mbOK);
  }
  // The ask form for one site text; an empty one shows "Unknown Website" and cannot be
  // remembered. The default answer is its default button, Allow, not remembered. A question
  // withdrawn while it is open closes and is answered Block, not remembered.
  virtual TSiteAnswer AskSiteAccess(const std::string& site, TQuestionWithdrawal* withdrawal) { return {true, false}; }
  // The print dialog over the printer list, with selected chosen at first. The default answer
  // is its default button, OK, with selected.
  virtual TPrintDialogAnswer PrintDialog(const std::vector<std::string>& printers, const std::string& selected) {
    return {true, selected};
  }
};

// The prompts every caller uses. SetPrompts replaces them (the program at start, tests).
TPrompts& Prompts();
void SetPrompts(std::shared_ptr<TPrompts> prompts);

// Answers every prompt with its default button and logs it to a file (VLMR_DIALOG_LOG).
class TLoggingPrompts : public TPrompts {
 public:
  explicit TLoggingPrompts(std::string logFile) : FLogFile(std::move(logFile)) {}
  TModalResult MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType type,
                          TMsgDlgButtons buttons) override;
  TSiteAnswer AskSiteAccess(const std::string& site, TQuestionWithdrawal* withdrawal) override;
  TPrintDialogAnswer PrintDialog(const std::vector<std::string>& printers, const std::string& selected) override;

 protected:
  void AppendLine(const std::string& caption, const std::string& text, const std::string& answer);

 private:
  std::string FLogFile;
};
