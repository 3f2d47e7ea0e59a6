#include "dispatch/prompts.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "base/descriptor.h"

namespace {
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
  for (unsigned bit = 1; bit <= mbClose; bit <<= 1)
    if (buttons & bit) return static_cast<TMsgDlgBtn>(bit);
  return mbOK;
}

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

TPrompts& Prompts() {
  std::lock_guard<std::mutex> lock(gPromptsLock);
  if (!gPrompts) gPrompts = std::make_shared<TDefaultPrompts>();
  return *gPrompts;
}

void SetPrompts(std::shared_ptr<TPrompts> prompts) {
  std::lock_guard<std::mutex> lock(gPromptsLock);
  gPrompts = std::move(prompts);
}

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
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  std::string line = EscapeLineBreaks(caption) + "\t" + EscapeLineBreaks(text) + "\t" + answer + "\n";
  TUniqueFd fd(::open(FLogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd) (void)WriteAll(fd.Get(), line.data(), line.size());
}

TModalResult TLoggingPrompts::MessageDlg(const std::string& caption, const std::string& text, TMsgDlgType,
                                         TMsgDlgButtons buttons) {
  TModalResult result = ResultOfButton(DefaultButton(buttons));
  AppendLine(caption, text, ModalResultName(result));
  return result;
}

TSiteAnswer TLoggingPrompts::AskSiteAccess(const std::string& site, TQuestionWithdrawal*) {
  AppendLine(kDialogCaption, std::string(kAskFormQuestion) + "\n" + (site.empty() ? kUnknownWebsite : site), "Allow");
  return {true, false};
}

TPrintDialogAnswer TLoggingPrompts::PrintDialog(const std::vector<std::string>&, const std::string& selected) {
  AppendLine(kPrintDialogCaption, "Printer: " + selected, ModalResultName(TModalResult::mrOk));
  return {true, selected};
}
