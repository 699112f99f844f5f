#pragma once

// Throwaway copies of the reference pharmacy database, and helpers around them.

#include "engine/ExchangeSettings.h"
#include "platform/Database.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvantis::testing {

// A fresh copy of the reference database (a few goods, forced writes off) in a folder of
// its own, removed with the object; its default character set WIN1251 or the one given.
class TestDatabase {
public:
    explicit TestDatabase(const std::string& defaultCharacterSet = "WIN1251");
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    const std::filesystem::path& Folder() const { return folder_; }

    // A connection component set up the way the hosts set theirs (not yet connected).
    std::unique_ptr<TIBDatabase> Connection(const std::string& characterSet = "WIN1251") const;

    // Runs one statement in a transaction of its own and commits (set-up and checks).
    void Execute(const std::string& sql, const std::string& characterSet = "WIN1251") const;
    // The first column of every row of a select, as text ("<null>" for NULL).
    std::vector<std::string> Column(const std::string& sql, const std::string& characterSet = "WIN1251") const;
    // The first column of the only row of a select, as text.
    std::string Scalar(const std::string& sql, const std::string& characterSet = "WIN1251") const;
    // Sets or clears (null value) a PARAMS key.
    void SetParam(const std::string& key, const char* value) const;

private:
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

// Points the engine at a connection for the lifetime of the object.
class EngineDatabase {
public:
    explicit EngineDatabase(TIBDatabase& database);
    ~EngineDatabase();

private:
    TIBDatabase* previous_;
};

// Collects what the engine logs.
struct LogCollector {
    std::vector<std::string> Lines;
    TLogProc Proc()
    {
        return [this](const std::string& text) { Lines.push_back(text); };
    }
};

// A text in the reference database's character set, from UTF-8 source.
std::string Win1251(const std::string& utf8);

// A new, empty folder under the system's temporary folder.
std::filesystem::path MakeTemporaryFolder(const std::string& prefix);

}  // namespace korvantis::testing
