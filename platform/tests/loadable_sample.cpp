// A library for the loadable-library tests: one exported function.
extern "C" __attribute__((visibility("default"))) int zkLoadableSampleAnswer() {
    return 42;
}
