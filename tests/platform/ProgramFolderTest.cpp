/*
 * Checks that the program's folder is the one the test binary was built into, and that a work
 * file's path is that folder joined with a plain file name. Names that hold a separator of either
 * kind or a zero byte, or that are empty, "." or "..", must throw instead.
 */
#include "platform/ProgramFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace korvantis {
namespace {

TEST(ProgramFolderTest, ExecutableFolderHoldsThisTestProgram)
{
    const std::filesystem::path folder = ExecutableFolder();
    EXPECT_TRUE(folder.is_absolute()) << folder;
    // Both sides are made canonical so that symbolic links can't make one folder look like two.
    EXPECT_EQ(std::filesystem::canonical(folder), std::filesystem::canonical(KORVANTIS_BIN_DIR));
    EXPECT_TRUE(std::filesystem::exists(folder / "platform_tests")) << folder;
}

TEST(ProgramFolderTest, WorkFileLiesInTheExecutableFolder)
{
    for (const char* name : {"_answer", "part001.json", "_delete_3fa85f64-5717.json", "KORVANTISVC.log", "..hidden",
                             "a..b", ".x"}) {
        const std::filesystem::path path = WorkFilePath(name);
        EXPECT_EQ(path.parent_path(), ExecutableFolder()) << name;
        EXPECT_EQ(path.filename(), name);
    }
}

TEST(ProgramFolderTest, NameThatCouldLeaveTheFolderIsRefused)
{
    // The length 15 is passed because a string built from the bare literal would end at the zero
    // byte.
    const std::string refused[] = {
        "", ".", "..", "/etc/passwd", "../_answer", "sub/file.json", "file/", "..\\_answer", "a\\b",
        std::string("_delete_x\0.json", 15),
    };
    for (const std::string& name : refused) {
        try {
            WorkFilePath(name);
            ADD_FAILURE() << "accepted " << ::testing::PrintToString(name);
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            // The message must show a zero byte as the two characters \0.
            const std::string shown = name.find('\0') == std::string::npos ? name : "_delete_x\\0.json";
            EXPECT_NE(message.find("'" + shown + "'"), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace korvantis
