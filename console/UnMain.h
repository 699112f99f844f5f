#pragma once

// The operator console's one window: buttons that run single steps of the exchange engine by
// hand, the network and point records, and a time-stamped log.

#include "engine/LogProc.h"
#include "platform/Database.h"

#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QString>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <string>

namespace korvantis {

// The environment variable that names another database for IBDatabase1 to start with, and
// the name used without it when no settings file names one: the alias "pharmacy" on the local
// Firebird server.
inline constexpr const char* kStartingDatabaseVariable = "KORVANTIS_TESTAPP_DATABASE";
inline constexpr const char* kDefaultStartingDatabase = "localhost:pharmacy";

class TForm1 : public QWidget {
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // Appends the local time "hh:nn:ss", a tab and the text (connection's character set) to
    // mmLog; each line break of the text starts a new line of the memo.
    void AddLog(const std::string& text);
    // A new identifier: 36 upper-case hexadecimal digits and hyphens, without braces.
    static std::string NewUuid();

    void FormCreate();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click();
    void Button6Click();
    void Button7Click();
    void Button8Click();
    void Button9Click();
    void Timer1Timer();

private:
    // Declared before the components they hold, so that they are destroyed after them.
    QVBoxLayout formLayout_;

public:
    QSplitter Splitter1;

private:
    // The form's area above the splitter, where the buttons and mmPoint stand.
    QWidget clientArea_;

public:
    QPlainTextEdit mmLog;
    QPushButton Button1;
    QPushButton Button2;
    QPlainTextEdit mmPoint;
    QPushButton Button3;
    QPushButton Button4;
    QPushButton Button5;
    QPushButton Button6;
    QPushButton Button7;
    QPushButton Button8;
    QPushButton Button9;
    TIBDatabase IBDatabase1;
    QTimer Timer1;

private:
    // The connection of the settings file next to the program, or sysdba over WIN1251 on the
    // local alias without one; the database from kStartingDatabaseVariable when it is set.
    void ApplyStartingSettings();
    TLogProc LogProc();
    // Runs a handler; an exception that leaves it is shown in the error box, never passed on.
    void Guarded(void (TForm1::*handler)());
    void ShowException(const std::string& message) noexcept;
    // The connection's 8-bit text for display, and operator input back to it.
    QString DisplayText(const std::string& text) const;
    std::string EngineInput(const QString& text) const;

    // The platform's error display: shown without blocking, found by its name "ErrorBox".
    QMessageBox errorBox_;
    // Why the settings file could not give the starting connection; empty when it could or
    // there is none. Logged when the window is made.
    std::string startingSettingsProblem_;
    // The name last entered in "Create Network", offered again the next time.
    QString networkName_;
};

// The console's window, as the program creates it.
extern TForm1* Form1;

}  // namespace korvantis
