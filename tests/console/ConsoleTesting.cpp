/*
 * Keeps the program's folder empty around each console test, creates the form under test and
 * operates it through simulated input. The fixture clears the folder and the global settings both
 * before and after a test, and the clearing spares only the running program. Form() must come
 * before the log and error box helpers, since they dereference form_. Dialogs that block their
 * caller are handled by ModalScript, whose timer fires inside the dialog's own event loop and
 * answers from there.
 */
#include "tests/console/ConsoleTesting.h"

#include "platform/ProgramFolder.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korvantis::testing {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw std::runtime_error("Cannot read " + file.string());
    }
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

namespace {

fs::path ProgramFile()
{
    // On Linux this link leads to the executable of the running process.
    return fs::read_symlink("/proc/self/exe");
}

}  // namespace

std::vector<std::string> WorkFiles()
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(ExecutableFolder())) {
        // Entries carry the folder's path as given to the iterator, so this comparison needs
        // ExecutableFolder() to spell the path as the resolved link does.
        if (entry.path() != ProgramFile()) {
            names.push_back(entry.path().filename().string());
        }
    }
    // Directory order is unspecified. Sorting lets tests compare the result with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

void ClearWorkFolder()
{
    // Only ever in the private folder that the test program's main made for its copy.
    const char* privateFolder = std::getenv("KORVANTIS_CONSOLE_TEST_COPY");
    // The null test comes first because a path cannot be built from a null pointer. Any mismatch
    // throws before a single file is removed.
    if (privateFolder == nullptr || fs::path(privateFolder) != ExecutableFolder()) {
        throw std::logic_error("The console tests run only in their private copy, not in " +
                               ExecutableFolder().string());
    }
    // WorkFiles() returns a finished list, so nothing is deleted while the directory is being
    // iterated.
    for (const std::string& name : WorkFiles()) {
        fs::remove_all(ExecutableFolder() / name);
    }
}

void WriteSettingsFile(const fs::path& database, const std::string& characterSet)
{
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on return. The path goes in through string() because streaming a path directly would put
    // quotes around it.
    std::ofstream(ExecutableFolder() / "KORVANTISVC.ini", std::ios::binary)
        << "[dbParams]\r\nDatabaseName=" << database.string() << "\r\nuser_name=SYSDBA\r\nlc_ctype=" << characterSet
        << "\r\n";
}

ModalScript& ModalScript::Type(const QString& text)
{
    steps_.push_back({Step::Kind::Type, text});
    return *this;
}

ModalScript& ModalScript::Cancel()
{
    steps_.push_back({Step::Kind::Cancel, {}});
    return *this;
}

ModalScript& ModalScript::AcknowledgeMessage()
{
    steps_.push_back({Step::Kind::Message, {}});
    return *this;
}

void ModalScript::Run(const std::function<void()>& action)
{
    // The action usually blocks inside a dialog, whose nested event loop keeps delivering this
    // timer's ticks. Should the action throw, the timer's destructor stops it.
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [this] { Answer(); });
    poll.start();
    action();
    poll.stop();
}

void ModalScript::Answer()
{
    QWidget* modal = QApplication::activeModalWidget();
    // Between dialogs a tick uses up no step; the next one looks again 5 ms later.
    if (modal == nullptr || !modal->isVisible()) {
        return;
    }
    // Null once the script is used up, which makes any further dialog an unexpected one.
    const Step* step = next_ < steps_.size() ? &steps_[next_] : nullptr;
    if (auto* input = qobject_cast<QInputDialog*>(modal)) {
        // Recorded before the text is replaced, so Seen shows the value the dialog offered.
        Seen.push_back(("input: " + input->windowTitle() + " | " + input->labelText() + " | " + input->textValue())
                           .toStdString());
        if (step != nullptr && step->What == Step::Kind::Type) {
            input->setTextValue(step->Text);
            input->accept();
            ++next_;
            return;
        }
        if (step != nullptr && step->What == Step::Kind::Cancel) {
            input->reject();
            ++next_;
            return;
        }
    } else if (auto* message = qobject_cast<QMessageBox*>(modal)) {
        Seen.push_back(("message: " + message->text()).toStdString());
        if (step != nullptr && step->What == Step::Kind::Message) {
            message->accept();
            ++next_;
            return;
        }
    }
    // Also reached by an input dialog or message box that does not match the current step. It then
    // has a second entry in Seen, and the step stays unused.
    Seen.push_back(std::string("unexpected: ") + modal->metaObject()->className());
    modal->close();
    if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        dialog->reject();
    }
}

ConsoleTest::ConsoleTest()
{
    ClearWorkFolder();
    ExchangeSettings = {};
}

ConsoleTest::~ConsoleTest()
{
    // The form goes first, so it no longer exists when the settings are reset and its files are
    // removed.
    form_.reset();
    ExchangeSettings = {};
    ClearWorkFolder();
}

TForm1& ConsoleTest::Form(const std::string& startingDatabase)
{
    // Set before construction, because the form takes its database name from this variable.
    qputenv(kStartingDatabaseVariable,
            QByteArray::fromStdString(startingDatabase.empty() ? database_.Path().string() : startingDatabase));
    // On a repeated call the new form is built before the assignment destroys the previous one.
    // References from the earlier call are invalid afterwards.
    form_ = std::make_unique<TForm1>();
    form_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
    return *form_;
}

QStringList ConsoleTest::LogLines() const
{
    return form_->mmLog.toPlainText().split('\n');
}

QStringList ConsoleTest::LogTexts() const
{
    // Anchored at the start, so continuation lines without a stamp pass unchanged.
    static const QRegularExpression timeStamp(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\t"));
    QStringList texts;
    for (QString line : LogLines()) {
        texts.append(line.remove(timeStamp));
    }
    return texts;
}

QMessageBox* ConsoleTest::ShownErrorBox() const
{
    auto* box = form_->findChild<QMessageBox*>("ErrorBox");
    return box != nullptr && box->isVisible() ? box : nullptr;
}

QString ConsoleTest::TakeError()
{
    QMessageBox* box = ShownErrorBox();
    if (box == nullptr) {
        return {};
    }
    // Copied before the click, so the result does not depend on the box outliving it.
    QString text = box->text();
    Click(*box->button(QMessageBox::Ok));
    return text;
}

void ConsoleTest::Click(QWidget& button)
{
    QTest::mouseClick(&button, Qt::LeftButton);
}

}  // namespace korvantis::testing
