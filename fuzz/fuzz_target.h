#pragma once
// The fuzz targets of the project, one function per reader of outside input. Each takes one
// input and aborts (through ZK_FUZZ_CHECK) when a property of the code it exercises fails.
// fuzz_main.cpp picks one by name (-target=NAME) for libFuzzer or for the replay driver.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace zkfuzz {

using TargetFunction = void (*)(const uint8_t* data, size_t size);

struct Target {
    const char* name;
    TargetFunction run;
    const char* summary;
};

// Every target, in the order of the documentation; ends with a null name.
extern const Target kTargets[];

[[noreturn]] inline void fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace zkfuzz

#define ZK_FUZZ_CHECK(condition)                            \
    do {                                                    \
        if (!(condition))                                   \
            ::zkfuzz::fail(__FILE__, __LINE__, #condition); \
    } while (0)
