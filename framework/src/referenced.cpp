#include "zko/referenced.h"

namespace zko {

SafeReferenced::~SafeReferenced() = default;

bool SafeReferenced::unref() const {
    // acq_rel: the releasing thread publishes its writes, the destroying thread sees them all.
    if (refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
        return true;
    }
    return false;
}

}  // namespace zko
