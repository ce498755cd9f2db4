#include "report/run_report.h"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "host/update_service_api.h"
#include "platform/file_io.h"

namespace zkreport {

namespace {

using nlohmann::json;

json causeJson(const zkcauses::Cause& cause) {
    if (!cause.failed())
        return nullptr;
    return json{{"stage", zkcauses::name(cause.stage)},
                {"name", cause.name()},
                {"code", cause.code},
                {"description", cause.description()},
                {"words", cause.words},
                {"curl", cause.curlCode},
                {"http", cause.httpStatus},
                {"errno", cause.osError},
                {"exit", cause.exitStatus},
                {"key", cause.keyId}};
}

// The stage whose name() is `name`; false for none.
bool stageNamed(const std::string& name, zkcauses::Stage* stage) {
    using zkcauses::Stage;
    for (Stage s : {Stage::NoFailure, Stage::Transport, Stage::ServerAnswer, Stage::Trust,
                    Stage::FileSystem, Stage::ExtractionTool, Stage::Installation, Stage::Run}) {
        if (name == zkcauses::name(s)) {
            *stage = s;
            return true;
        }
    }
    return false;
}

zkcauses::Cause causeFrom(const json& value) {
    zkcauses::Cause cause;
    if (!value.is_object())
        return cause;
    if (!stageNamed(value.at("stage").get<std::string>(), &cause.stage))
        throw std::invalid_argument("unknown stage " + value.at("stage").dump());
    cause.code = value.at("code").get<int>();
    cause.words = value.at("words").get<std::string>();
    cause.curlCode = value.at("curl").get<long>();
    cause.httpStatus = value.at("http").get<int>();
    cause.osError = value.at("errno").get<int>();
    cause.exitStatus = value.at("exit").get<int>();
    cause.keyId = value.at("key").get<std::string>();
    return cause;
}

json text(const std::string& value) {
    return value.empty() ? json(nullptr) : json(value);
}

std::string textFrom(const json& value) {
    return value.is_null() ? std::string() : value.get<std::string>();
}

const StepKind kStepKinds[] = {StepKind::Download, StepKind::Unpacked, StepKind::DownloadFailed,
                               StepKind::UnpackFailed, StepKind::ComponentFailed};

StepKind stepNamed(const std::string& name) {
    for (StepKind kind : kStepKinds) {
        if (stepName(kind) == name)
            return kind;
    }
    throw std::invalid_argument("unknown step " + name);
}

}  // namespace

std::string stepName(StepKind kind) {
    switch (kind) {
        case StepKind::Download:
            return "download";
        case StepKind::Unpacked:
            return "unpacked";
        case StepKind::DownloadFailed:
            return "download-failed";
        case StepKind::UnpackFailed:
            return "unpack-failed";
        case StepKind::ComponentFailed:
            return "component-failed";
    }
    return "unknown";
}

std::string outcomeName(RunKind kind, int code, bool withCause) {
    if (kind == RunKind::Rollback)
        return code == 0 ? "rolled-back" : "failed";
    if (kind == RunKind::Check) {
        switch (code) {
            case zko::kCheckFinished:
                return "completed";
            case zko::kCheckFailed:
                return "failed";
        }
        return "unknown";
    }
    switch (code) {
        case zko::kUpdateSucceeded:
            return "updated";
        case zko::kUpdateRefusedVersionTooLow:
            return "refused";
        case zko::kUpdateCancelled:
            return "cancelled";
        case zko::kCheckFailedEverywhere:
            return "failed-everywhere";
        case zko::kUpdateFailed:
            return "failed";
        case kNotStarted:
            return withCause ? "not-started" : "nothing-newer";
    }
    return "unknown";
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

namespace {

// Appends `value` as JSON text: the same bytes as the value's dump, without making one for the
// plain text that ids, versions and outcomes are.
void appendText(std::string& out, const std::string& value) {
    bool plain = true;
    for (const unsigned char c : value) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (!plain) {
        out += json(value).dump(-1, ' ', false, json::error_handler_t::replace);
        return;
    }
    out += '"';
    out += value;
    out += '"';
}

void appendTextOrNull(std::string& out, const std::string& value) {
    if (value.empty())
        out += "null";
    else
        appendText(out, value);
}

// Appends the dump of `value` (indented by 2) as it stands at `indent` in the document.
void appendIndented(std::string& out, const json& value, const char* indent) {
    const std::string text = value.dump(2, ' ', false, json::error_handler_t::replace);
    for (const char c : text) {
        out += c;
        if (c == '\n')
            out += indent;
    }
}

// Appends one component's record as an element of "components": the text the document's dump
// gives it (its keys in their sorted order).
void appendComponent(std::string& out, const ComponentRecord& c) {
    out += "{\n      \"after\": ";
    appendTextOrNull(out, c.after);
    out += ",\n      \"before\": ";
    appendTextOrNull(out, c.before);
    out += ",\n      \"cause\": ";
    if (c.cause.failed())
        appendIndented(out, causeJson(c.cause), "      ");
    else
        out += "null";
    out += ",\n      \"id\": ";
    appendText(out, c.id);
    out += ",\n      \"outcome\": ";
    appendText(out, c.outcome);
    out += ",\n      \"releaseNotes\": ";
    appendTextOrNull(out, c.releaseNotes);
    out += "\n    }";
}

}  // namespace

std::string toJson(const RunReport& report) {
    json servers = json::array();
    for (const ServerRecord& s : report.servers)
        servers.push_back({{"url", s.url},
                           {"file", s.file},
                           {"outcome", s.succeeded ? "ok" : "failed"},
                           {"cause", causeJson(s.cause)},
                           {"unchanged", s.unchanged}});
    json repaired = json::array();
    for (const RepairRecord& r : report.repaired)
        repaired.push_back({{"id", r.id}, {"version", r.version}});
    json steps = json::array();
    for (const StepRecord& step : report.steps) {
        json value = {{"step", stepName(step.kind)}, {"subject", step.subject}};
        if (step.kind == StepKind::Download) {
            value["file"] = step.file;
            value["size"] = step.size;
        }
        steps.push_back(std::move(value));
    }
    json store = nullptr;
    if (report.kind == RunKind::Update)
        store = {{"cleaned", report.store.cleaned},
                 {"freedBytes", report.store.freedBytes},
                 {"removedDirectories", report.store.removedDirectories},
                 {"removedRegistryFiles", report.store.removedRegistryFiles},
                 {"removedFiles", report.store.removedFiles},
                 {"cause", causeJson(report.store.cause)}};
    const json document = {
        {"schema", zko::kRunReportSchemaVersion},
        {"run", report.kind == RunKind::Check    ? "check"
                : report.kind == RunKind::Update ? "update"
                                                 : "rollback"},
        {"running", report.running},
        {"started", report.started},
        {"finished", text(report.finished)},
        {"outcome",
         {{"code", report.code},
          {"name", outcomeName(report.kind, report.code, report.cause.failed())}}},
        {"cause", causeJson(report.cause)},
        {"components", json::array()},
        {"servers", servers},
        {"repaired", repaired},
        {"notes", report.notes},
        {"warnings", report.warnings},
        {"steps", steps},
        {"retryAfter", text(report.retryAfter)},
        {"rollout", report.rolloutPercent < 0 ? json(nullptr)
                                              : json{{"percent", report.rolloutPercent},
                                                     {"bucket", report.rolloutBucket}}},
        {"store", store},
    };
    // Invalid UTF-8 (a server's bytes in a cause's words) is replaced, not thrown.
    const std::string frame = document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
    // A check records every component of the update center: their records are written straight
    // into the text where the document holds the empty list, not made into a document of their
    // own first (which took a hundred times the memory of the records).
    const std::string empty = "\n  \"components\": []";
    const size_t at = frame.find(empty);
    if (report.components.empty() || at == std::string::npos)
        return frame;
    const size_t list = at + empty.size() - 2;
    std::string out;
    out.reserve(frame.size() + report.components.size() * 150);
    out.append(frame, 0, list);
    out += "[\n    ";
    for (size_t i = 0; i < report.components.size(); ++i) {
        if (i != 0)
            out += ",\n    ";
        appendComponent(out, report.components[i]);
    }
    out += "\n  ]";
    out.append(frame, list + 2, std::string::npos);
    return out;
}

namespace {

ComponentRecord componentFrom(const json& c) {
    return {c.at("id").get<std::string>(), textFrom(c.at("before")),
            textFrom(c.at("after")),       c.at("outcome").get<std::string>(),
            causeFrom(c.at("cause")),      textFrom(c.at("releaseNotes"))};
}

}  // namespace

bool fromJson(const std::string& textIn, RunReport* report, std::string* error) {
    try {
        // The records of "components" are taken as each is parsed and are not kept in the
        // document: a check's report holds one for every component of the update center.
        std::vector<ComponentRecord> components;
        // At most one record per "outcome" in the text, and one per 100 bytes of it (a record's
        // text takes more): no list grown by doubling.
        size_t outcomes = 0;
        for (size_t at = textIn.find("\"outcome\""); at != std::string::npos;
             at = textIn.find("\"outcome\"", at + 9))
            ++outcomes;
        components.reserve(std::min(outcomes, textIn.size() / 100));
        std::string key;  // the member of the document being parsed
        const json::parser_callback_t take = [&](int depth, json::parse_event_t event,
                                                 json& parsed) {
            if (depth == 1 && event == json::parse_event_t::key) {
                key = parsed.get<std::string>();
            } else if (depth == 2 && event == json::parse_event_t::object_end &&
                       key == "components") {
                components.push_back(componentFrom(parsed));
                return false;
            }
            return true;
        };
        const json document = json::parse(textIn, take);
        if (!document.is_object() || !document.contains("schema"))
            throw std::invalid_argument("no schema field");
        if (document.at("schema").get<int>() != zko::kRunReportSchemaVersion)
            throw std::invalid_argument("schema " + document.at("schema").dump() + ", not " +
                                        std::to_string(zko::kRunReportSchemaVersion));
        RunReport read;
        const std::string run = document.at("run").get<std::string>();
        if (run != "check" && run != "update" && run != "rollback")
            throw std::invalid_argument("unknown run " + run);
        read.kind = run == "check"    ? RunKind::Check
                    : run == "update" ? RunKind::Update
                                      : RunKind::Rollback;
        read.started = document.at("started").get<std::string>();
        read.running = document.at("running").get<bool>();
        read.finished = textFrom(document.at("finished"));
        read.code = document.at("outcome").at("code").get<int>();
        read.cause = causeFrom(document.at("cause"));
        for (const json& c : document.at("components"))
            components.push_back(componentFrom(c));  // what was no object: refused there
        read.components = std::move(components);
        for (const json& s : document.at("servers"))
            read.servers.push_back({s.at("url").get<std::string>(), s.at("file").get<std::string>(),
                                    s.at("outcome").get<std::string>() == "ok",
                                    causeFrom(s.at("cause")),
                                    s.at("unchanged").get<std::vector<std::string>>()});
        read.retryAfter = textFrom(document.at("retryAfter"));
        const json& rollout = document.at("rollout");
        if (!rollout.is_null()) {
            read.rolloutPercent = rollout.at("percent").get<int>();
            read.rolloutBucket = rollout.at("bucket").get<int>();
        }
        for (const json& r : document.at("repaired"))
            read.repaired.push_back(
                {r.at("id").get<std::string>(), r.at("version").get<std::string>()});
        read.notes = document.at("notes").get<std::vector<std::string>>();
        read.warnings = document.at("warnings").get<std::vector<std::string>>();
        for (const json& s : document.at("steps")) {
            StepRecord step;
            step.kind = stepNamed(s.at("step").get<std::string>());
            step.subject = s.at("subject").get<std::string>();
            if (step.kind == StepKind::Download) {
                step.file = s.at("file").get<std::string>();
                step.size = s.at("size").get<uint64_t>();
            }
            read.steps.push_back(std::move(step));
        }
        const json& store = document.at("store");
        if (store.is_object()) {
            read.store.cleaned = store.at("cleaned").get<bool>();
            read.store.freedBytes = store.at("freedBytes").get<uint64_t>();
            read.store.removedDirectories = store.at("removedDirectories").get<int>();
            read.store.removedRegistryFiles = store.at("removedRegistryFiles").get<int>();
            read.store.removedFiles = store.at("removedFiles").get<int>();
            read.store.cause = causeFrom(store.at("cause"));
        }
        *report = std::move(read);
        return true;
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
}

std::string reportPath(const std::string& workingDirectory) {
    if (workingDirectory.empty())
        return zko::kRunReportFileName;
    const char last = workingDirectory.back();
    return workingDirectory + (last == '/' || last == '\\' ? "" : "/") + zko::kRunReportFileName;
}

bool writeRunReport(const std::string& workingDirectory, const RunReport& report,
                    std::string* error) {
    std::string content;
    try {
        content = toJson(report);
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
    const std::string path = reportPath(workingDirectory);
    if (report.running ? zkplatform::replaceFileUnsynced(path, content)
                       : zkplatform::writeFileAtomically(path, content))
        return true;
    if (error)
        *error = zkplatform::lastFileError();
    return false;
}

}  // namespace zkreport
