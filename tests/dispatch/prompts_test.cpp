#include "dispatch/prompts.h"

#include <gtest/gtest.h>

#include "tests/support/test_doubles.h"

TEST(Prompts, DefaultButtonIsTheFirstInOrder) {
  EXPECT_EQ(DefaultButton(mbNo | mbYes), mbYes);
  EXPECT_EQ(DefaultButton(mbCancel | mbOK), mbOK);
  EXPECT_EQ(DefaultButton(mbRetry | mbAbort | mbIgnore), mbAbort);
  EXPECT_EQ(DefaultButton(0), mbOK);
}

TEST(Prompts, LoggingPromptsAnswerWithTheDefaultAndAppendOneLineEach) {
  TScratchDir dir;
  TLoggingPrompts prompts(dir.File("dialogs.log"));
  EXPECT_EQ(prompts.MessageDlg("Velmora", "line one\r\nline two\nthree", TMsgDlgType::mtError, mbOK),
            TModalResult::mrOk);
  EXPECT_EQ(prompts.MessageDlg("Velmora", "Delete?", TMsgDlgType::mtConfirmation, mbYes | mbNo), TModalResult::mrYes);
  TPrintDialogAnswer printer = prompts.PrintDialog({"Front Desk", "Back Office"}, "Back Office");
  EXPECT_TRUE(printer.Confirmed);
  EXPECT_EQ(printer.PrinterName, "Back Office");
  EXPECT_EQ(ReadWholeFile(dir.File("dialogs.log")),
            "Velmora\tline one\\nline two\\nthree\tOK\n"
            "Velmora\tDelete?\tYes\n"
            "Print\tPrinter: Back Office\tOK\n");
}
