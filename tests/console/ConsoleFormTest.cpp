// The console window on Qt's offscreen platform: its components, its log, its small actions
// and its error display.

#include "console/UnMain.h"
#include "engine/MarketplaceRequest.h"
#include "platform/ProgramFolder.h"
#include "tests/console/ConsoleTesting.h"

#include <QApplication>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSplitterHandle>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace korvantis {
namespace {

using testing::ClearWorkFolder;
using testing::ConsoleTest;
using testing::WorkFiles;

// Adds nothing to ConsoleTest. Each test still gets an emptied work folder, its own starting
// database and no form until it calls Form().
class ConsoleForm : public ConsoleTest {};

TEST_F(ConsoleForm, TheWindowShowsEveryComponentWhereTheFormPlacesIt)
{
    TForm1& form = Form();
    EXPECT_EQ(form.windowTitle(), "Form1");
    EXPECT_EQ(form.objectName(), "Form1");
    EXPECT_EQ(form.size(), QSize(1305, 675));
    EXPECT_EQ(form.pos(), QPoint(192, 125));
    EXPECT_EQ(form.font().pointSize(), 8);
    EXPECT_EQ(form.backgroundRole(), QPalette::Button);

    // Each row binds a reference to the form's own button, so the checks below read the live
    // widget. Geometry is x, y, width and height in the form's coordinates.
    const struct {
        QPushButton& Button;
        const char* Name;
        const char* Caption;
        QRect Geometry;
    } buttons[] = {
        {form.Button1, "Button1", "gen uuid", {24, 16, 75, 25}},
        {form.Button2, "Button2", "Create Network", {24, 56, 145, 25}},
        {form.Button3, "Button3", "Create point", {24, 88, 145, 25}},
        {form.Button4, "Button4", "post network", {528, 32, 209, 25}},
        {form.Button5, "Button5", "post point", {528, 64, 209, 25}},
        {form.Button6, "Button6", "DELETE", {528, 112, 209, 25}},
        {form.Button7, "Button7", "PRICES", {528, 168, 209, 25}},
        {form.Button8, "Button8", "GET ORDERS", {808, 32, 169, 25}},
        {form.Button9, "Button9", "KORVANTIS_MAIN", {784, 240, 217, 25}},
    };
    for (const auto& button : buttons) {
        EXPECT_EQ(button.Button.objectName(), button.Name);
        EXPECT_EQ(button.Button.text(), button.Caption) << button.Name;
        // mapTo expresses the button's top left corner in the form's coordinates. A plain
        // geometry() is relative to the direct parent, which need not be the form.
        EXPECT_EQ(QRect(button.Button.mapTo(&form, QPoint(0, 0)), button.Button.size()), button.Geometry)
            << button.Name;
        EXPECT_TRUE(button.Button.isVisible()) << button.Name;
    }
    EXPECT_EQ(QRect(form.mmPoint.mapTo(&form, QPoint(0, 0)), form.mmPoint.size()), QRect(192, 16, 313, 313));

    // mmLog fills the bottom, 196 pixels high, under a 3 pixel splitter.
    EXPECT_EQ(form.mmLog.height(), 196);
    EXPECT_EQ(form.mmLog.width(), form.width());
    // The point one log height below the log's top edge is its bottom edge, and it must coincide
    // with the form's bottom at 675.
    EXPECT_EQ(form.mmLog.mapTo(&form, QPoint(0, form.mmLog.height())).y(), form.height());
    EXPECT_EQ(form.Splitter1.handleWidth(), 3);
    // The upper pane gets what the log and the handle leave over: 675 - 196 - 3 = 476 pixels.
    EXPECT_EQ(form.Splitter1.sizes(), QList<int>({form.height() - 196 - 3, 196}));
    // Qt numbers a splitter's handles by the widget they precede, and handle 0 is always hidden.
    // Handle 1 is therefore the bar between the upper pane and the log.
    EXPECT_EQ(form.Splitter1.handle(1)->cursor().shape(), Qt::SizeVerCursor);

    for (QPlainTextEdit* memo : {&form.mmLog, &form.mmPoint}) {
        EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::NoWrap) << memo->objectName().toStdString();
        EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    }

    EXPECT_EQ(form.Timer1.interval(), 60000);
    // Showing the form must not start the timer, although its interval is already set.
    EXPECT_FALSE(form.Timer1.isActive());
}

TEST_F(ConsoleForm, TheConnectionStartsOnTheSettingsFileOrWithoutAPasswordWhenThereIsNone)
{
    const std::vector<std::string> withoutFile = {"user_name=sysdba", "lc_ctype=WIN1251"};
    const std::vector<std::string> ofTheFile = {"user_name=KASSA", "password=secret", "sql_role_name=",
                                                "lc_ctype=UTF8"};
    const std::string settings =
        "[dbParams]\r\nDatabaseName=localhost:apteka\r\nuser_name=KASSA\r\npassword=secret\r\nlc_ctype=UTF8\r\n";
    const struct {
        const char* Name;
        // The settings file's text; none when null.
        const char* SettingsFile;
        // The operator's database; none when empty.
        std::string Variable;
        std::string Database;
        std::vector<std::string> Params;
        // The log line after the bias line; none when empty.
        std::string Problem;
    } cases[] = {
        {"no settings file", nullptr, "", "localhost:pharmacy", withoutFile, ""},
        {"no settings file, the operator's database", nullptr, database_.Path().string(), database_.Path().string(),
         withoutFile, ""},
        {"the settings file", settings.c_str(), "", "localhost:apteka", ofTheFile, ""},
        {"the settings file, the operator's database", settings.c_str(), database_.Path().string(),
         database_.Path().string(), ofTheFile, ""},
        {"a settings file without a database", "[dbParams]\r\nuser_name=KASSA\r\n", "", "localhost:pharmacy",
         withoutFile, "names no database: expected DatabaseName in [dbParams]"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.Name);
        form_.reset();
        ClearWorkFolder();
        if (testCase.SettingsFile != nullptr) {
            std::ofstream(ExecutableFolder() / "KORVANTISVC.ini", std::ios::binary) << testCase.SettingsFile;
        }
        if (testCase.Variable.empty()) {
            qunsetenv(kStartingDatabaseVariable);
        } else {
            qputenv(kStartingDatabaseVariable, QByteArray::fromStdString(testCase.Variable));
        }
        auto form = std::make_unique<TForm1>();
        EXPECT_EQ(form->IBDatabase1.DatabaseName, testCase.Database);
        EXPECT_EQ(form->IBDatabase1.Params, testCase.Params);
        EXPECT_FALSE(form->IBDatabase1.LoginPrompt);
        EXPECT_FALSE(form->IBDatabase1.Connected());
        EXPECT_EQ(ExchangeDb, &form->IBDatabase1);
        const QStringList lines = form->mmLog.toPlainText().split('\n');
        if (testCase.Problem.empty()) {
            EXPECT_EQ(lines.size(), 1) << lines.join('|').toStdString();
        } else {
            ASSERT_EQ(lines.size(), 2) << lines.join('|').toStdString();
            EXPECT_TRUE(lines[1].contains(QString::fromStdString(testCase.Problem))) << lines[1].toStdString();
        }
        form.reset();
        EXPECT_EQ(ExchangeDb, nullptr);
    }
}

TEST_F(ConsoleForm, TabMovesThroughTheComponentsInTheFormsOrder)
{
    TForm1& form = Form();
    // Qt reports a focus widget only for the active window. Without this and the wait below,
    // focusWidget() could be null and the loop would dereference it.
    QApplication::setActiveWindow(&form);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.mmLog.setFocus();
    QStringList order = {QApplication::focusWidget()->objectName()};
    // Nine buttons and two memos make eleven stops, so the eleventh Tab must return to mmLog. Each
    // key goes to whichever widget holds the focus at that moment, which also proves that Tab
    // leaves a memo instead of being typed into it.
    for (int i = 0; i < 11; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order.append(QApplication::focusWidget()->objectName());
    }
    EXPECT_EQ(order.join(' ').toStdString(),
              "mmLog Button1 Button2 mmPoint Button3 Button4 Button5 Button6 Button7 Button8 Button9 mmLog");
}

TEST_F(ConsoleForm, DraggingTheSplitterResizesTheLogWhileDragging)
{
    TForm1& form = Form();
    QSplitterHandle* handle = form.Splitter1.handle(1);
    // The middle of the handle, in the handle's own coordinates, which the mouse functions expect.
    const QPoint grip(handle->width() / 2, handle->height() / 2);
    QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, grip);
    // Moving 100 pixels up takes the log from 196 to 296 pixels. The height is checked before the
    // button is released, because a splitter that resizes only at the end of a drag would still
    // show 196 here.
    QTest::mouseMove(handle, grip - QPoint(0, 100));
    // Qt widens a thin handle by a pixel each side for grabbing, hence the tolerance.
    EXPECT_NEAR(form.mmLog.height(), 296, 1);
    QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, grip - QPoint(0, 100));
    EXPECT_NEAR(form.mmLog.height(), 296, 1);
    // The log grows upwards only: its lower edge stays at the form's bottom.
    EXPECT_EQ(form.mmLog.mapTo(&form, QPoint(0, form.mmLog.height())).y(), form.height());
}

TEST_F(ConsoleForm, AtStartTheLogHoldsOnlyTheBiasLine)
{
    // The bias has the opposite sign of the zone's UTC offset, in whole hours: Moscow at +3 gives
    // -3, and Kolkata at +5:30 gives -5 with the half hour dropped. New York is expected at 5, its
    // standard time offset, whatever the date.
    const struct {
        const char* Zone;
        const char* Line;
    } cases[] = {{"UTC", "GetBias=0"}, {"Europe/Moscow", "GetBias=-3"}, {"Asia/Kolkata", "GetBias=-5"},
                 {"America/New_York", "GetBias=5"}};
    const char* saved = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    // Afterwards the pointer serves only to tell whether TZ was set at all.
    const std::string previous = saved != nullptr ? saved : "";
    for (const auto& testCase : cases) {
        // The zone has to be in place before the form is created, since the bias line is already
        // in the log when Form() returns. Each pass replaces the form, so its log again holds one
        // line.
        setenv("TZ", testCase.Zone, 1);
        Form();
        QStringList lines = LogLines();
        ASSERT_EQ(lines.size(), 1) << lines.join('|').toStdString();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\t") + testCase.Line + "$")
                        .match(lines[0])
                        .hasMatch())
            << lines[0].toStdString();
    }
    // A variable that was unset is removed again rather than set to an empty text, as the two mean
    // different things to the process.
    if (saved != nullptr) {
        setenv("TZ", previous.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // The result is dropped: the call is made only for its effect, and so comes after TZ has its
    // earlier value back.
    UtcOffsetHours();
}

TEST_F(ConsoleForm, GenUuidLogsANewWellFormedIdentifierEachTime)
{
    TForm1& form = Form();
    Click(form.Button1);
    Click(form.Button1);
    QStringList texts = LogTexts();
    // The bias line from the start plus one line for each of the two clicks.
    ASSERT_EQ(texts.size(), 3);
    const QRegularExpression identifier(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    for (const QString& text : {texts[1], texts[2]}) {
        // 32 hexadecimal digits and 4 hyphens.
        EXPECT_EQ(text.size(), 36);
        EXPECT_TRUE(identifier.match(text).hasMatch()) << text.toStdString();
    }
    EXPECT_NE(texts[1], texts[2]);
    // Making an identifier neither writes a work file nor opens the database.
    EXPECT_TRUE(WorkFiles().empty());
    EXPECT_FALSE(form.IBDatabase1.Connected());
}

TEST_F(ConsoleForm, DeleteAndGetOrdersDoNothing)
{
    // A starting database that cannot be opened: any database access would show an error.
    TForm1& form = Form("/nonexistent/pharmacy.fdb");
    Click(form.Button6);
    Click(form.Button8);
    // Only the bias line is there, so neither click logged anything.
    EXPECT_EQ(LogLines().size(), 1);
    EXPECT_EQ(ShownErrorBox(), nullptr);
    EXPECT_FALSE(form.IBDatabase1.Connected());
    EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(ConsoleForm, ALogTextWithLineBreaksShowsAsSeveralLinesStampedOnce)
{
    TForm1& form = Form();
    // The three parts are separated by CR LF, and the comparisons below also show that no carriage
    // return is left at the end of a shown line.
    form.AddLog("--\r\n{\"result\":\"ok\"}\r\n--");
    // AddLog takes Windows-1251 bytes, while the memo shows Unicode, so the last check below
    // compares with the plain text.
    form.AddLog(testing::Win1251("Чтение параметров..."));
    QStringList lines = LogLines();
    // One bias line, three lines from the first call and one from the second.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\t--$")).match(lines[1]).hasMatch())
        << lines[1].toStdString();
    EXPECT_EQ(lines[2], "{\"result\":\"ok\"}");
    EXPECT_EQ(lines[3], "--");
    EXPECT_EQ(LogTexts()[4], QStringLiteral("Чтение параметров..."));
}

TEST_F(ConsoleForm, AnErrorInAClickIsShownInAMessageBoxAndTheWindowStaysUsable)
{
    const std::string missing = "/nonexistent/pharmacy.fdb";
    TForm1& form = Form(missing);
    Click(form.Button7);
    QMessageBox* box = ShownErrorBox();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().contains(QString::fromStdString(missing))) << box->text().toStdString();
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->windowTitle(), "Korvantis_testapp");
    EXPECT_TRUE(form.isVisible());

    // Closed by the operator, the window goes on working.
    EXPECT_FALSE(TakeError().isEmpty());
    EXPECT_EQ(ShownErrorBox(), nullptr);
    const qsizetype linesBefore = LogLines().size();
    Click(form.Button1);
    EXPECT_EQ(LogLines().size(), linesBefore + 1);

    // The next failure shows its own message again.
    Click(form.Button7);
    ASSERT_NE(ShownErrorBox(), nullptr);
    EXPECT_TRUE(TakeError().contains(QString::fromStdString(missing)));
}

}  // namespace
}  // namespace korvantis
