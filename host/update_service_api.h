#pragma once
// How a host sees the service that the update plug-in registers as "updateservice": a counted
// object whose operations sit at slots 2 to 6, after the destructor.

#include <string>
#include <vector>

#include "zko/referenced.h"

namespace zko {

class UpdateServiceApi : public SafeReferenced {
public:
    ~UpdateServiceApi() override = default;             // 1
    virtual std::string getName() = 0;                  // 2
    virtual bool checkForUpdates() = 0;                 // 3
    virtual bool isCheckCompleted() = 0;                // 4
    virtual std::vector<std::string> updateComponents(  // 5
        const std::vector<std::string>& ids) = 0;
    virtual bool isUpdating() = 0;  // 6
};

}  // namespace zko
