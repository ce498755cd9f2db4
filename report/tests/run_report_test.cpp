// The causes' names and the run report's JSON form: what hosts compare and read.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/update_service_api.h"
#include "report/run_report.h"

namespace {

// Every value of the enum up to `last` has a name of its own ("<stage>.<value>") and words.
template <typename Value>
void expectNamed(Value last, const char* stage, std::set<std::string>& names) {
    // `last` must be the highest value and the values must run without gaps, since each number
    // from 1 up is cast to the enum. Value 0 is skipped, and a value added after `last` goes
    // untested until the caller names it.
    for (int code = 1; code <= static_cast<int>(last); ++code) {
        const zkcauses::Cause cause(static_cast<Value>(code), "words");
        SCOPED_TRACE(cause.name());
        // rfind() with position 0 can match only at the start, so a result of 0 means the name
        // begins with the stage and a dot.
        EXPECT_EQ(cause.name().rfind(std::string(stage) + ".", 0), 0u);
        // This also bars a real name that merely contains "unknown", whatever its stage.
        EXPECT_EQ(cause.name().find("unknown"), std::string::npos);
        EXPECT_FALSE(cause.description().empty());
        // insert() reports false in `second` when the name is already there. The caller passes one
        // set for all stages, so a name shared by two enums is caught as well.
        EXPECT_TRUE(names.insert(cause.name()).second) << "named twice";
    }
}

TEST(Causes, EveryValueHasANameOfItsOwnAndWords) {
    std::set<std::string> names;
    // Each call names the last value of its enum, so a value appended to one of these enums has to
    // replace the one given here.
    expectNamed(zkcauses::TransportCause::Other, "transport", names);
    expectNamed(zkcauses::ServerCause::RetryLater, "server", names);
    expectNamed(zkcauses::TrustCause::ArtifactDigestMismatch, "trust", names);
    expectNamed(zkcauses::FileCause::SpaceExhausted, "file", names);
    expectNamed(zkcauses::ToolCause::NoResult, "tool", names);
    expectNamed(zkcauses::InstallCause::NotRegistered, "installation", names);
    expectNamed(zkcauses::RunCause::RetryLater, "run", names);
    EXPECT_EQ(zkcauses::Cause().name(), "none");
    // A cause built from a typed value can still mean no failure: the value decides, not the
    // constructor used.
    EXPECT_FALSE(zkcauses::Cause(zkcauses::TransportCause::NoFailure, "").failed());
}

TEST(RunReport, ReadsBackWhatItWroteAndRefusesAnotherSchema) {
    zkreport::RunReport report;
    report.kind = zkreport::RunKind::Update;
    report.started = "2027-01-04T22:50:00Z";
    report.finished = "2027-01-04T22:50:02Z";
    report.code = zko::kUpdateFailed;
    // A server's bytes in the words: not UTF-8, with a quote and a line break.
    report.cause = {zkcauses::TransportCause::ConnectionRefused, "refused \"\xff\xfe\"\n by x"};
    // These fields are set before the cause is copied into the component and server records below;
    // set later, they would be missing from those copies.
    report.cause.curlCode = 7;
    report.cause.osError = 111;
    report.cause.httpStatus = 0;
    report.components.push_back({"zkapp", "1.0.0.0", "1.0.0.0", "failed", report.cause, {}});
    // The second component is the opposite of the first: no version before, no cause, and release
    // notes with a line break that must survive the escaping.
    report.components.push_back({"docs", "", "1.0.1.0", "held-back", {}, "Fixes.\nMore."});
    report.servers.push_back({"http://a/b.rar", "artifact", false, report.cause, {}});
    report.servers.push_back({"http://a/s.rar", "simpleversion", true, {}, {"simpleversion"}});
    report.retryAfter = "2027-01-05T01:00:00Z";
    report.rolloutPercent = 25;
    report.rolloutBucket = 71;
    report.repaired.push_back({"docs", "1.0.1.0"});
    report.notes = {"Cannot connect to http://a/b.rar", "Download of http://a/b.rar failed: x"};
    report.warnings = {"Warning!!! nothing is verified"};
    report.steps.push_back({zkreport::StepKind::Download, "http://a/b.rar", "artifact", 1u << 30});
    report.steps.push_back({zkreport::StepKind::DownloadFailed, "bin/zkapp", "", 0});
    report.store.cleaned = true;
    // Cut to 32 bits, this number would read back as 705032704.
    report.store.freedBytes = 5000000000ull;
    report.store.removedDirectories = 2;
    report.store.removedRegistryFiles = 1;
    report.store.removedFiles = 3;
    report.store.cause = {zkcauses::FileCause::RemoveFailed, "Cannot clean up the store: x"};

    const std::string text = zkreport::toJson(report);
    zkreport::RunReport read;
    std::string error;
    // ASSERT rather than EXPECT: after a failed read the checks below would only compare an
    // unfilled report. The size assertions further down likewise guard the indexing that follows
    // them.
    ASSERT_TRUE(zkreport::fromJson(text, &read, &error)) << error << "\n" << text;
    EXPECT_EQ(read.kind, zkreport::RunKind::Update);
    EXPECT_EQ(read.code, zko::kUpdateFailed);
    EXPECT_EQ(read.cause.name(), "transport.connection-refused");
    EXPECT_EQ(read.cause.curlCode, 7);
    EXPECT_EQ(read.cause.osError, 111);
    // The comparison stops after the nine characters up to and including the quote. The bytes
    // \xff\xfe that follow are not valid UTF-8, so JSON text cannot carry them back unchanged.
    EXPECT_EQ(read.cause.words.substr(0, 9), "refused \"");
    ASSERT_EQ(read.components.size(), 2u);
    EXPECT_EQ(read.components[1].before, "");  // null: not installed before
    EXPECT_FALSE(read.components[1].cause.failed());
    EXPECT_EQ(read.components[1].releaseNotes, "Fixes.\nMore.");
    EXPECT_EQ(read.components[0].releaseNotes, "");
    ASSERT_EQ(read.servers.size(), 2u);
    EXPECT_EQ(read.servers[0].cause.name(), "transport.connection-refused");
    EXPECT_EQ(read.servers[1].unchanged, std::vector<std::string>{"simpleversion"});
    EXPECT_EQ(read.retryAfter, "2027-01-05T01:00:00Z");
    EXPECT_EQ(read.rolloutPercent, 25);
    EXPECT_EQ(read.rolloutBucket, 71);
    ASSERT_EQ(read.repaired.size(), 1u);
    EXPECT_EQ(read.repaired[0].version, "1.0.1.0");
    EXPECT_EQ(read.notes, report.notes);
    EXPECT_EQ(read.warnings, report.warnings);
    ASSERT_EQ(read.steps.size(), 2u);
    EXPECT_EQ(read.steps[0].size, 1u << 30);
    EXPECT_EQ(read.steps[0].file, "artifact");
    EXPECT_EQ(read.steps[1].kind, zkreport::StepKind::DownloadFailed);
    EXPECT_EQ(read.steps[1].subject, "bin/zkapp");
    EXPECT_FALSE(read.running);
    EXPECT_TRUE(read.store.cleaned);
    EXPECT_EQ(read.store.freedBytes, 5000000000ull);  // beyond 32 bits
    EXPECT_EQ(read.store.removedDirectories, 2);
    EXPECT_EQ(read.store.removedRegistryFiles, 1);
    EXPECT_EQ(read.store.removedFiles, 3);
    EXPECT_EQ(read.store.cause.name(), "file.remove-failed");
    // RunReport holds only the numeric code, so the outcome's name has to be looked for in the
    // text itself.
    EXPECT_NE(text.find("\"name\": \"failed\""), std::string::npos) << text;

    std::string other = text;
    // Built from the constant, so the search follows a change of schema number. It works only
    // while that number is not 1, because the replacement below would then change nothing.
    const std::string schema = "\"schema\": " + std::to_string(zko::kRunReportSchemaVersion);
    other.replace(other.find(schema), schema.size(), "\"schema\": 1");
    EXPECT_FALSE(zkreport::fromJson(other, &read, &error));
    EXPECT_NE(error.find("schema 1"), std::string::npos) << error;
    // Half of the text is a document cut off in the middle, which is no JSON; the next case is
    // valid JSON of the right schema with every other field absent.
    EXPECT_FALSE(zkreport::fromJson(text.substr(0, text.size() / 2), &read, &error));
    EXPECT_FALSE(zkreport::fromJson(
        "{\"schema\": " + std::to_string(zko::kRunReportSchemaVersion) + "}", &read, &error));
}

// The text of `text` parsed as one document and dumped whole: the form toJson writes (keys in
// order, indented by 2, texts escaped as the library escapes them), whatever fields it holds.
std::string documentText(const std::string& text) {
    using nlohmann::json;
    return json::parse(text).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

// The component records are written and read one at a time, not as a document: the text is
// the one the whole document gives, for texts that need escaping or replacing too, and a
// check's thousands of records read back in order.
TEST(RunReport, WritesTheDocumentsTextRecordByRecordAndReadsItBack) {
    zkreport::RunReport report;
    report.started = "2027-01-04T22:50:00Z";
    report.finished = "2027-01-04T22:50:02Z";
    report.code = zko::kCheckFinished;
    EXPECT_EQ(zkreport::toJson(report), documentText(zkreport::toJson(report)));  // no component

    const zkcauses::Cause cause(zkcauses::FileCause::SpaceExhausted, "no space \"left\"\t\xff");
    for (int i = 0; i < 2000; ++i)
        report.components.push_back(
            {"c" + std::to_string(i), i % 3 ? "1.0.0.0" : "", "1.0.0.1", "newer", {}, ""});
    report.components.push_back({"quote\"back\\slash/", "", "", "current", cause, "notes\n\"1\""});
    // The id mixes control characters, valid two-byte characters and a three-byte sequence that
    // lacks its last byte. That tail gets replaced, so the id is not compared after reading; the
    // outcome, which is valid, is.
    report.components.push_back(
        {"\x01\x7f\xc3\xa9t\xc3\xa9 \xe2\x82", "1", "2", "n\u00e9wer", {}, ""});
    report.servers.push_back({"http://a/b.rar", "registry", true, {}, {"simpleversion"}});
    report.repaired.push_back({"docs", "1.0.1.0"});
    // The note imitates the key of the component list: text inside a value must not be taken for
    // the list itself.
    report.notes.push_back("a note with \"components\": [] in it");
    report.steps.push_back({zkreport::StepKind::Download, "http://a/b.rar", "registry", 7});
    const std::string text = zkreport::toJson(report);
    // Parsing and dumping leaves the text unchanged only if its key order, indentation and escapes
    // already match the library's.
    EXPECT_EQ(text, documentText(text));

    zkreport::RunReport read;
    std::string error;
    ASSERT_TRUE(zkreport::fromJson(text, &read, &error)) << error;
    ASSERT_EQ(read.components.size(), report.components.size());
    for (size_t i = 0; i < 2000; ++i) {
        EXPECT_EQ(read.components[i].id, report.components[i].id);
        EXPECT_EQ(read.components[i].before, report.components[i].before);
    }
    EXPECT_EQ(read.components[2000].id, "quote\"back\\slash/");
    EXPECT_EQ(read.components[2000].cause.name(), "file.space-exhausted");
    EXPECT_EQ(read.components[2000].releaseNotes, "notes\n\"1\"");
    EXPECT_EQ(read.components[1].releaseNotes, "");
    EXPECT_EQ(read.components[2001].outcome, "n\u00e9wer");
    EXPECT_EQ(read.servers.size(), 1u);
    EXPECT_EQ(read.repaired.size(), 1u);

    // A record that lacks a field, or a list that holds no records, is refused as before.
    std::string lacking = text;
    // The match starts at the comma before the field, so erasing it leaves valid JSON and the
    // refusal comes from the missing field. The six spaces are three levels of indentation by 2:
    // document, list, record.
    const std::string outcome = ",\n      \"outcome\": \"newer\"";
    lacking.erase(lacking.find(outcome), outcome.size());
    EXPECT_FALSE(zkreport::fromJson(lacking, &read, &error)) << lacking.substr(0, 200);
    std::string noRecords = zkreport::toJson(zkreport::RunReport());
    // 16 is the length of "components": [] with its quotes. The result is still valid JSON, but
    // the list's element is a number where a record is needed.
    noRecords.replace(noRecords.find("\"components\": []"), 16, "\"components\": [1]");
    EXPECT_FALSE(zkreport::fromJson(noRecords, &read, &error)) << noRecords;
}

}  // namespace
