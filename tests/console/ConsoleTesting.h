#pragma once

// What the console's tests share: the work folder of the test program (a private copy, see
// ConsoleTestMain.cpp), a form on the starting database, and answers to modal dialogs.

#include "console/UnMain.h"
#include "tests/support/TestDatabase.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QMessageBox;

namespace korvantis::testing {

// The bytes of a file; raises when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

// The names of the files in the program's folder, other than the program itself, sorted.
std::vector<std::string> WorkFiles();

// Removes every file of the program's folder but the program itself.
void ClearWorkFolder();

// Writes the settings file next to the program, naming this database.
void WriteSettingsFile(const std::filesystem::path& database, const std::string& characterSet = "WIN1251");

// Answers, in order, the modal dialogs that an action opens: a text typed into an input dialog
// and OK, Cancel of an input dialog, or OK of a message box. Whatever else opens is closed and
// recorded, so that a test never waits on a dialog.
class ModalScript {
public:
    ModalScript& Type(const QString& text);
    ModalScript& Cancel();
    ModalScript& AcknowledgeMessage();

    // Runs the action while the script answers its dialogs.
    void Run(const std::function<void()>& action);

    // One entry per dialog seen: "input: <title> | <label> | <text shown>", "message: <text>",
    // or "unexpected: ..." for a dialog the script did not expect.
    std::vector<std::string> Seen;
    // True when every step of the script was used.
    bool Finished() const { return next_ == steps_.size(); }

private:
    struct Step {
        enum class Kind { Type, Cancel, Message } What;
        QString Text;
    };
    void Answer();

    std::vector<Step> steps_;
    std::size_t next_ = 0;
};

// A fresh starting database that the form is pointed at, a form made on demand, and the
// engine's settings cleared around each test.
class ConsoleTest : public ::testing::Test {
protected:
    ConsoleTest();
    ~ConsoleTest() override;

    // Creates and shows the form; IBDatabase1 starts on `startingDatabase` (the test's own
    // database when empty).
    TForm1& Form(const std::string& startingDatabase = "");

    // The lines of mmLog as shown, and each without its "hh:nn:ss<tab>" time stamp.
    QStringList LogLines() const;
    QStringList LogTexts() const;

    // The error box of the form when it is shown, else nullptr.
    QMessageBox* ShownErrorBox() const;
    // Its message, "" when none is shown; closes it as the operator would.
    QString TakeError();

    // Clicks a button as the operator does.
    static void Click(QWidget& button);

    TestDatabase database_;
    std::unique_ptr<TForm1> form_;
};

}  // namespace korvantis::testing
