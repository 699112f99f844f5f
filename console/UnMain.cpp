#include "console/UnMain.h"

#include "console/NetworkPointRecords.h"
#include "engine/UnKORVANTIS.h"
#include "platform/DateTime.h"
#include "service/SettingsFile.h"

#include <QFont>
#include <QInputDialog>
#include <QPalette>
#include <QStringList>
#include <QUuid>

#include <cstdlib>
#include <exception>
#include <filesystem>

namespace korvantis {

// Null while the constructor runs, because main assigns it only once the form is built; code
// reached from the constructor has to use this instead.
TForm1* Form1 = nullptr;

namespace {

// The title of the program's message boxes.
const char* const kProgramTitle = "Korvantis_testapp";

// Button and Click are pointers to members, so a row names no particular form and is applied to
// this in the constructor's loop.
struct ButtonLayout {
    QPushButton TForm1::*Button;
    const char* Name;
    const char* Caption;
    int Left;
    int Top;
    int Width;
    int Height;
    void (TForm1::*Click)();
};

// A memo as the form shows its memos: both scroll bars, no word wrap, Tab moves on.
void SetUpMemo(QPlainTextEdit& memo, const char* name)
{
    memo.setObjectName(name);
    memo.setLineWrapMode(QPlainTextEdit::NoWrap);
    memo.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo.setTabChangesFocus(true);
}

}  // namespace

TForm1::TForm1(QWidget* parent)
    : QWidget(parent),
      formLayout_(this),
      Splitter1(Qt::Vertical),
      mmLog(),
      Button1(&clientArea_),
      Button2(&clientArea_),
      mmPoint(&clientArea_),
      Button3(&clientArea_),
      Button4(&clientArea_),
      Button5(&clientArea_),
      Button6(&clientArea_),
      Button7(&clientArea_),
      Button8(&clientArea_),
      Button9(&clientArea_),
      Timer1(this),
      errorBox_(QMessageBox::Critical, kProgramTitle, QString(), QMessageBox::Ok, this)
{
    setObjectName("Form1");
    setWindowTitle("Form1");
    move(192, 125);
    resize(1305, 675);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    setFont(font);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);

    // mmLog is docked at the bottom under a 3 pixel splitter; the area above takes the rest.
    formLayout_.setContentsMargins(0, 0, 0, 0);
    formLayout_.setSpacing(0);
    formLayout_.addWidget(&Splitter1);
    Splitter1.setObjectName("Splitter1");
    Splitter1.setHandleWidth(3);
    Splitter1.setOpaqueResize(true);
    Splitter1.setChildrenCollapsible(false);
    Splitter1.addWidget(&clientArea_);
    Splitter1.addWidget(&mmLog);
    Splitter1.setStretchFactor(0, 1);
    Splitter1.setStretchFactor(1, 0);
    Splitter1.handle(1)->setCursor(Qt::SizeVerCursor);
    constexpr int logHeight = 196;
    Splitter1.setSizes({height() - logHeight - Splitter1.handleWidth(), logHeight});
    SetUpMemo(mmLog, "mmLog");

    const ButtonLayout buttons[] = {
        {&TForm1::Button1, "Button1", "gen uuid", 24, 16, 75, 25, &TForm1::Button1Click},
        {&TForm1::Button2, "Button2", "Create Network", 24, 56, 145, 25, &TForm1::Button2Click},
        {&TForm1::Button3, "Button3", "Create point", 24, 88, 145, 25, &TForm1::Button3Click},
        {&TForm1::Button4, "Button4", "post network", 528, 32, 209, 25, &TForm1::Button4Click},
        {&TForm1::Button5, "Button5", "post point", 528, 64, 209, 25, &TForm1::Button5Click},
        {&TForm1::Button6, "Button6", "DELETE", 528, 112, 209, 25, &TForm1::Button6Click},
        {&TForm1::Button7, "Button7", "PRICES", 528, 168, 209, 25, &TForm1::Button7Click},
        {&TForm1::Button8, "Button8", "GET ORDERS", 808, 32, 169, 25, &TForm1::Button8Click},
        {&TForm1::Button9, "Button9", "KORVANTIS_MAIN", 784, 240, 217, 25, &TForm1::Button9Click},
    };
    for (const ButtonLayout& layout : buttons) {
        QPushButton& button = this->*layout.Button;
        button.setObjectName(layout.Name);
        button.setText(layout.Caption);
        button.setGeometry(layout.Left, layout.Top, layout.Width, layout.Height);
        connect(&button, &QPushButton::clicked, this, [this, click = layout.Click] { Guarded(click); });
    }

    SetUpMemo(mmPoint, "mmPoint");
    mmPoint.setGeometry(192, 16, 313, 313);
    QStringList templateLines;
    for (const std::string& line : PointTemplateLines()) {
        templateLines.append(QString::fromStdString(line));
    }
    mmPoint.setPlainText(templateLines.join('\n'));

    QWidget* tabOrder[] = {&mmLog,   &Button1, &Button2, &mmPoint, &Button3, &Button4,
                           &Button5, &Button6, &Button7, &Button8, &Button9};
    for (std::size_t i = 1; i < std::size(tabOrder); ++i) {
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    }

    ApplyStartingSettings();
    ExchangeDb = &IBDatabase1;

    Timer1.setObjectName("Timer1");
    Timer1.setInterval(60000);
    connect(&Timer1, &QTimer::timeout, this, [this] { Guarded(&TForm1::Timer1Timer); });

    errorBox_.setObjectName("ErrorBox");

    Guarded(&TForm1::FormCreate);
}

TForm1::~TForm1()
{
    // The global would otherwise dangle once IBDatabase1 is gone; a pointer to some other
    // connection is left alone.
    if (ExchangeDb == &IBDatabase1) {
        ExchangeDb = nullptr;
    }
}

void TForm1::AddLog(const std::string& text)
{
    QString shown = DisplayText(text);
    // CR LF pairs go first: replacing lone CRs first would turn "a\r\nb" into two line breaks.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace('\r', '\n');
    mmLog.appendPlainText(QString::fromStdString(FormatDateTime("hh:nn:ss", Now())) + '\t' + shown);
}

std::string TForm1::NewUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

void TForm1::FormCreate()
{
    AddLog("GetBias=" + std::to_string(UtcOffsetHours()));
    if (!startingSettingsProblem_.empty()) {
        AddLog(startingSettingsProblem_);
    }
}

void TForm1::ApplyStartingSettings()
{
    // The service's settings file gives the connection, its password included, as it gives
    // the service's; without one, sysdba over WIN1251 and no password built in.
    const std::filesystem::path settingsFile = SettingsFilePath();
    std::error_code error;
    const bool settingsFileThere = std::filesystem::exists(settingsFile, error);
    if (settingsFileThere) {
        startingSettingsProblem_ = SettingsFileProblem(settingsFile);
    }
    if (settingsFileThere && startingSettingsProblem_.empty()) {
        ApplyDbParams(IBDatabase1, settingsFile);
    } else {
        IBDatabase1.DatabaseName = kDefaultStartingDatabase;
        IBDatabase1.SetParamsText("user_name=sysdba\r\nlc_ctype=WIN1251");
        IBDatabase1.LoginPrompt = false;
    }
    // The operator's choice of another database keeps the rest of the connection's settings.
    const char* startingDatabase = std::getenv(kStartingDatabaseVariable);
    if (startingDatabase != nullptr && *startingDatabase != '\0') {
        IBDatabase1.DatabaseName = startingDatabase;
    }
}

void TForm1::Button1Click()
{
    AddLog(NewUuid());
}

void TForm1::Button2Click()
{
    for (;;) {
        QInputDialog dialog(this);
        dialog.setWindowTitle(QStringLiteral("Создание JSON для новой сети аптек"));
        dialog.setLabelText(QStringLiteral("Введите название сети (будет именем файла)"));
        dialog.setTextValue(networkName_);
        if (dialog.exec() != QDialog::Accepted) {
            return;
        }
        // Stored before the checks, so a refused name comes back for correction; cancelling keeps
        // the earlier one.
        networkName_ = dialog.textValue();
        if (networkName_.isEmpty()) {
            continue;
        }
        // NetworkRecord places the name between quotes as it is, so a quote inside would end the
        // JSON string early.
        if (networkName_.contains('"')) {
            QMessageBox message(QMessageBox::NoIcon, kProgramTitle, QStringLiteral("Кавычки в названии недопустимы"),
                                QMessageBox::Ok, this);
            message.exec();
            continue;
        }
        break;
    }
    CreateNetworkFile(NewUuid(), EngineInput(networkName_));
}

void TForm1::Button3Click()
{
    CreatePointFile(SplitLines(EngineInput(mmPoint.toPlainText())));
}

void TForm1::Button4Click()
{
    PostNetwork(IBDatabase1, LogProc());
}

void TForm1::Button5Click()
{
    PostPoint(IBDatabase1, LogProc());
}

void TForm1::Button6Click()
{
}

void TForm1::Button7Click()
{
    ExchangeDb = &IBDatabase1;
    // Without the marketplace settings the upload's requests would have nowhere to go.
    if (ExchangeSettings.BaseUrl.empty()) {
        LoadExchangeSettings(LogProc());
    }
    UploadPrices(IBDatabase1, true, LogProc());
}

void TForm1::Button8Click()
{
}

void TForm1::Button9Click()
{
    // RunExchangeCycle is given no connection, so the global is set before the call.
    ExchangeDb = &IBDatabase1;
    RunExchangeCycle(LogProc());
}

void TForm1::Timer1Timer()
{
    // The interval counts from the end of a cycle: after one that takes 90 seconds and returns,
    // the next tick comes 60 seconds later, 150 after the first began.
    Timer1.stop();
    ExchangeDb = &IBDatabase1;
    RunExchangeCycle(LogProc());
    Timer1.start();
}

TLogProc TForm1::LogProc()
{
    // The callback holds this and must not outlive the form. Callers pass it as a temporary, so a
    // reference to it, such as TDelivery keeps, is good only until the engine call returns.
    return [this](const std::string& text) { AddLog(text); };
}

void TForm1::Guarded(void (TForm1::*handler)())
{
    // Qt does not support exceptions passing through its signal delivery, so none may leave a
    // handler.
    try {
        (this->*handler)();
    } catch (const std::exception& error) {
        ShowException(error.what());
    } catch (...) {
        ShowException("Unknown error");
    }
}

void TForm1::ShowException(const std::string& message) noexcept
{
    try {
        errorBox_.setText(DisplayText(message));
        // Returns at once, so a timer cycle is not held up by an unanswered box; a later error
        // replaces the text of one still open.
        errorBox_.open();
    } catch (...) {
        // Nothing can be shown; the window goes on as it is.
    }
}

QString TForm1::DisplayText(const std::string& text) const
{
    try {
        return QString::fromStdString(ToMarketplaceText(text));
    } catch (const std::exception&) {
        // A character set the conversion does not know: show the bytes one for one.
        return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    }
}

std::string TForm1::EngineInput(const QString& text) const
{
    // No fallback as in DisplayText: an exception from the conversion reaches Guarded before any
    // record is built.
    return FromMarketplaceText(text.toStdString());
}

}  // namespace korvantis
