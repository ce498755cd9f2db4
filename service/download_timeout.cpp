#include "service/host_access.h"

int downloadTimeoutSeconds() {
    constexpr int kDefaultTimeoutSeconds = 30;
    zko::NetInfo* info = netInfo();
    const int seconds = info ? info->downloadTimeoutSeconds() : kDefaultTimeoutSeconds;
    return seconds > 0 ? seconds : kDefaultTimeoutSeconds;
}
