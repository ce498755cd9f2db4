// The module-wide host accessors that the metadata code uses, answered by the test's fakes.

#include "service/host_access.h"
#include "test_support.h"

namespace {
zko::FileService* g_fileService = nullptr;
}

namespace testing_support {
void setFileService(zko::FileService* service) {
    g_fileService = service;
}
}  // namespace testing_support

zko::FileService* fileService(int) {
    return g_fileService;
}
