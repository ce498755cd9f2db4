#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/log.h>

namespace zkt {

// A fresh directory under the system's temporary directory, removed with its content afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes `content` to the file `name` and returns its full path.
    std::string write(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

std::string readFile(const std::string& path);

// Records every message the toolkit's log would show, for tests that assert silence.
class RecordingLog : public wxLog {
public:
    RecordingLog() : previous_(wxLog::SetActiveTarget(this)) {}
    ~RecordingLog() override { wxLog::SetActiveTarget(previous_); }
    const std::vector<wxString>& messages() const { return messages_; }

protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override {
        messages_.push_back(msg);
    }

private:
    wxLog* previous_;
    std::vector<wxString> messages_;
};

}  // namespace zkt
