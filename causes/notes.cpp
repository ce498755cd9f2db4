/*
 * Appends lines to two lists that the caller owns, skipping empty lines and lines that come while
 * no list is set.
 */
#include "causes/notes.h"

namespace zkcauses {

namespace {

std::vector<std::string>* g_notes = nullptr;
std::vector<std::string>* g_warnings = nullptr;

}  // namespace

void keepNotes(std::vector<std::string>* notes, std::vector<std::string>* warnings) {
    g_notes = notes;
    g_warnings = warnings;
}

void dropNotes(const std::vector<std::string>* notes) {
    // Another owner's lists stay in place; a match stops the warnings as well.
    if (g_notes == notes)
        keepNotes(nullptr, nullptr);
}

void noteLine(const std::string& line) {
    if (g_notes && !line.empty())
        g_notes->push_back(line);
}

void noteWarning(const std::string& line) {
    noteLine(line);
    if (g_warnings && !line.empty())
        g_warnings->push_back(line);
}

}  // namespace zkcauses
