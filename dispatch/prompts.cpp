#include "dispatch/prompts.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "base/descriptor.h"

namespace {
// Guards only the lazy creation and the swap of gPrompts; the reference Prompts() returns is used
// without it.
std::mutex gPromptsLock;
std::shared_ptr<TPrompts> gPrompts;

// Until the program installs real prompts, nothing is shown and the default is taken.
class TDefaultPrompts : public TPrompts {
 public:
  TModalResult MessageDlg(const std::string&, const std::string&, TMsgDlgType, TMsgDlgButtons buttons) override {
    return ResultOfButton(DefaultButton(buttons));
  }
};
}  // namespace

// Takes a single flag: a combined set such as mbYes|mbNo (value 3) matches no case and gives
// mrNone, so sets go through DefaultButton first.
TModalResult ResultOfButton(TMsgDlgBtn button) {
  switch (button) {
    case mbYes: return TModalResult::mrYes;
    case mbNo: return TModalResult::mrNo;
    case mbOK: return TModalResult::mrOk;
    case mbCancel: return TModalResult::mrCancel;
    case mbAbort: return TModalResult::mrAbort;
    case mbRetry: return TModalResult::mrRetry;
    case mbIgnore: return TModalResult::mrIgnore;
    case mbAll: return TModalResult::mrAll;
    case mbNoToAll: return TModalResult::mrNoToAll;
    case mbYesToAll: return TModalResult::mrYesToAll;
    case mbClose: return TModalResult::mrClose;
  }
  return TModalResult::mrNone;
}

TMsgDlgBtn DefaultButton(TMsgDlgButtons buttons) {
  // Walks the flags from the lowest bit upward and returns the first one set, which is the first
  // in display order. For mbOK|mbCancel (12) it stops at 4, mbOK. Bits above mbClose are never
  // looked at, and an empty set falls back to mbOK.
  for (unsigned bit = 1; bit <= mbClose; bit <<= 1)
    if (buttons & bit) return static_cast<TMsgDlgBtn>(bit);
  return mbOK;
}

// Example: mbYes|mbNo closed gives mrNone; mbOK|mbCancel gives mrCancel.
TModalResult ClosedResult(TMsgDlgButtons buttons) {
  return (buttons & mbCancel) ? TModalResult::mrCancel : TModalResult::mrNone;
}

// These texts are the answer field of TLoggingPrompts' log lines.
const char* ModalResultName(TModalResult result) {
  switch (result) {
    case TModalResult::mrNone: return "None";
    case TModalResult::mrOk: return "OK";
    case TModalResult::mrCancel: return "Cancel";
    case TModalResult::mrAbort: return "Abort";
    case TModalResult::mrRetry: return "Retry";
    case TModalResult::mrIgnore: return "Ignore";
    case TModalResult::mrYes: return "Yes";
    case TModalResult::mrNo: return "No";
    case TModalResult::mrAll: return "All";
    case TModalResult::mrNoToAll: return "NoToAll";
    case TModalResult::mrYesToAll: return "YesToAll";
    case TModalResult::mrClose: return "Close";
  }
  return "None";
}

// Without a poster the step runs inside this call, before the caller's ...Async call returns.
void TPrompts::Post(std::function<void()> step) const {
  if (FPost)
    FPost(std::move(step));
  else
    step();
}

void TPrompts::MessageDlgAsync(const std::string&, const std::string&, TMsgDlgType, TMsgDlgButtons buttons,
                               std::shared_ptr<TQuestionWithdrawal> withdrawal,
                               std::function<void(TModalResult)> answer) {
  // Nothing is shown: the posted answer is the default button's result, or ClosedResult if the
  // question has been withdrawn by the time the step runs.
  PostAnswer(withdrawal, std::move(answer), ResultOfButton(DefaultButton(buttons)), ClosedResult(buttons));
}

void TPrompts::AskSiteAccessAsync(const std::string&, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                  std::function<void(TSiteAnswer)> answer) {
  PostAnswer(withdrawal, std::move(answer), TSiteAnswer{true, false}, TSiteAnswer{});
}

void TPrompts::PrintDialogAsync(const std::vector<std::string>&, const std::string& selected,
                                std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                std::function<void(TPrintDialogAnswer)> answer) {
  PostAnswer(withdrawal, std::move(answer), TPrintDialogAnswer{true, selected}, TPrintDialogAnswer{});
}

// Prompts() is looked up only when the posted step runs, so a box posted before SetPrompts reaches
// whatever prompts are installed by then. It gets no withdrawal, so it is never answered as
// closed.
void TPrompts::ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType type) {
  // Any thread may call this; the box itself belongs to the main thread, and to the prompts
  // installed by the time it is shown.
  Post([caption, text, type] { Prompts().MessageDlgAsync(caption, text, type, mbOK, nullptr, [](TModalResult) {}); });
}

TPrompts& Prompts() {
  std::lock_guard<std::mutex> lock(gPromptsLock);
  if (!gPrompts) gPrompts = std::make_shared<TDefaultPrompts>();
  return *gPrompts;
}

void SetPrompts(std::shared_ptr<TPrompts> prompts) {
  std::lock_guard<std::mutex> lock(gPromptsLock);
  gPrompts = std::move(prompts);
}

// Keeps each entry on one line of three tab-separated fields. CR LF, a lone CR and a lone LF each
// become a backslash followed by n, and tabs become spaces. Example: a, CR, LF, b, TAB, c is
// written as a, backslash, n, b, space, c.
static std::string EscapeLineBreaks(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF is one break
    if (text[i] == '\n' || text[i] == '\r')
      out += "\\n";
    else if (text[i] == '\t')
      out += ' ';
    else
      out += text[i];
  }
  return out;
}

void TLoggingPrompts::AppendLine(const std::string& caption, const std::string& text, const std::string& answer) {
  // One mutex for every instance, so lines from any thread never interleave, and writes to
  // different files are serialized too.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::string line = EscapeLineBreaks(caption) + "\t" + EscapeLineBreaks(text) + "\t" + answer + "\n";
  // Opened for every line in append mode, created with mode 0600 when absent. If it cannot be
  // opened the line is dropped and the answer is still given; WriteAll's result is ignored.
  TUniqueFd fd(::open(FLogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd) (void)WriteAll(fd.Get(), line.data(), line.size());
}

// Works out the default once and both logs and returns it: mbYes|mbNo logs "Yes" and returns
// mrYes.
TModalResult TLoggingPrompts::LogBox(const std::string& caption, const std::string& text, TMsgDlgButtons buttons) {
  TModalResult result = ResultOfButton(DefaultButton(buttons));
  AppendLine(caption, text, ModalResultName(result));
  return result;
}

void TLoggingPrompts::LogPrintDialog(const std::string& selected) {
  // Logged as the dialog's default, OK, with the preselected printer named in the text field.
  AppendLine(kPrintDialogCaption, "Printer: " + selected, ModalResultName(TModalResult::mrOk));
}

TModalResult TLoggingPrompts::MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType,
                                         TMsgDlgButtons buttons) {
  return LogBox(caption, text, buttons);
}

void TLoggingPrompts::ShowMessage(const std::string& caption, const std::string& text, TMsgDlgType) {
  // Written at once, from whichever thread: a page that got its error finds the line too.
  LogBox(caption, text, mbOK);
}

void TLoggingPrompts::MessageDlgAsync(const std::string& caption, const std::string& text, TMsgDlgType,
                                      TMsgDlgButtons buttons, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                      std::function<void(TModalResult)> answer) {
  // The line is written now with the default answer. That holds even if the question is withdrawn
  // before the posted step runs and the caller is then answered with ClosedResult instead.
  PostAnswer(withdrawal, std::move(answer), LogBox(caption, text, buttons), ClosedResult(buttons));
}

void TLoggingPrompts::AskSiteAccessAsync(const std::string& site, std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                         std::function<void(TSiteAnswer)> answer) {
  // Always logged as "Allow"; the question and the site are joined by a line break that
  // EscapeLineBreaks turns into a literal \n, and an empty site is logged as kUnknownWebsite.
  AppendLine(kDialogCaption, std::string(kAskFormQuestion) + "\n" + (site.empty() ? kUnknownWebsite : site), "Allow");
  PostAnswer(withdrawal, std::move(answer), TSiteAnswer{true, false}, TSiteAnswer{});
}

// The waiting variant: logs, then confirms the preselected printer at once.
TPrintDialogAnswer TLoggingPrompts::PrintDialog(const std::vector<std::string>&, const std::string& selected) {
  LogPrintDialog(selected);
  return {true, selected};
}

void TLoggingPrompts::PrintDialogAsync(const std::vector<std::string>&, const std::string& selected,
                                       std::shared_ptr<TQuestionWithdrawal> withdrawal,
                                       std::function<void(TPrintDialogAnswer)> answer) {
  LogPrintDialog(selected);
  // The posted answer confirms the preselected printer, or is cancelled if the question was
  // withdrawn by the time it runs.
  PostAnswer(withdrawal, std::move(answer), TPrintDialogAnswer{true, selected}, TPrintDialogAnswer{});
}
