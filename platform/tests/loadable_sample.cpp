// A library for the loadable-library tests: one exported function.
#ifdef _WIN32
#define ZK_SAMPLE_EXPORT __declspec(dllexport)
#else
#define ZK_SAMPLE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" ZK_SAMPLE_EXPORT int zkLoadableSampleAnswer() {
    return 42;
}
