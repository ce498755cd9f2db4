// The table of fuzz targets. A reader of outside input added to the project gets its target
// here: a function in a file of this folder (or beside the reader), a line in this table, a
// seed corpus in corpus/<name>/ and, where it helps, a dictionary dict/<name>.dict.

#include "fuzz_target.h"

namespace zkfuzz {

void fuzzVersionList(const uint8_t* data, size_t size);
void fuzzArtifactList(const uint8_t* data, size_t size);
void fuzzComponentFile(const uint8_t* data, size_t size);
void fuzzVersions(const uint8_t* data, size_t size);
void fuzzHttpResponse(const uint8_t* data, size_t size);
void fuzzPathChecks(const uint8_t* data, size_t size);
void fuzzExtract(const uint8_t* data, size_t size);
void fuzzWriterRoundTrip(const uint8_t* data, size_t size);
void fuzzSignature(const uint8_t* data, size_t size);
void fuzzStatement(const uint8_t* data, size_t size);
void fuzzPublicKeys(const uint8_t* data, size_t size);
void fuzzSecretKey(const uint8_t* data, size_t size);
void fuzzSerialMemory(const uint8_t* data, size_t size);
void fuzzKeyList(const uint8_t* data, size_t size);

const Target kTargets[] = {
    {"version_list", fuzzVersionList, "the \"simpleversion\" file of an update center"},
    {"artifact_list", fuzzArtifactList, "the artifact list of a registry"},
    {"component_file", fuzzComponentFile, "one \".component\" file"},
    {"versions", fuzzVersions, "versions: parse/print round trip and their order"},
    {"http_response", fuzzHttpResponse, "the HTTP stream reading a server's answer"},
    {"path_checks", fuzzPathChecks, "relative paths, entry names and link targets"},
    {"unrar_extract", fuzzExtract, "the extraction tool on any archive"},
    {"writer_roundtrip", fuzzWriterRoundTrip, "RAR writer calls, extracted by the tool"},
    {"signature", fuzzSignature, "a signature file and the decision on a signed version list"},
    {"statement", fuzzStatement, "the signed statement of a center"},
    {"public_keys", fuzzPublicKeys, "public-key files (\"trusted.pub\")"},
    {"secret_key", fuzzSecretKey, "secret-key files (zkpublish --sign)"},
    {"serial_memory", fuzzSerialMemory, "the memory of accepted serials (\"trusted.serials\")"},
    {"key_list", fuzzKeyList, "a center's key list (\"keys.pub\") and its root signatures"},
    {nullptr, nullptr, nullptr},
};

}  // namespace zkfuzz
