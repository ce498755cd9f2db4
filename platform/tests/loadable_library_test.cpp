/*
 * Runs a real shared library through load, symbol lookup, unload and release, checking results
 * through return values and the text left in error(). Each test builds its own holder, so no state
 * passes between them. ASSERT stops a test before a null function pointer could be called.
 */
#include "platform/loadable_library.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Answer = int (*)();

TEST(LoadableLibrary, LoadsALibraryAndFindsItsSymbolAndItsDirectory) {
    zkplatform::LoadableLibrary library;
    ASSERT_TRUE(library.load(ZK_LOADABLE_SAMPLE)) << library.error();
    auto answer = reinterpret_cast<Answer>(library.symbol("zkLoadableSampleAnswer"));
    ASSERT_NE(answer, nullptr) << library.error();
    EXPECT_EQ(answer(), 42);
    const std::string path = ZK_LOADABLE_SAMPLE;
    // The expected directory is the path cut before its last slash, so "/a/b/lib.so" gives "/a/b",
    // without a trailing slash.
    EXPECT_EQ(zkplatform::directoryOfCode(reinterpret_cast<const void*>(answer)),
              path.substr(0, path.rfind('/')));

    EXPECT_EQ(library.symbol("noSuchSymbol"), nullptr);
    EXPECT_NE(library.error().find("noSuchSymbol"), std::string::npos) << library.error();
    library.unload();
    EXPECT_FALSE(library.loaded());
    // From here on answer may dangle, so only the lookup is tried, not the call.
    EXPECT_EQ(library.symbol("zkLoadableSampleAnswer"), nullptr);
}

TEST(LoadableLibrary, ALibraryKeptLoadedOutlivesItsHolder) {
    // Declared outside the block so that the pointer outlives the holder.
    Answer answer = nullptr;
    {
        zkplatform::LoadableLibrary library;
        ASSERT_TRUE(library.load(ZK_LOADABLE_SAMPLE)) << library.error();
        answer = reinterpret_cast<Answer>(library.symbol("zkLoadableSampleAnswer"));
        ASSERT_NE(answer, nullptr) << library.error();
        library.keepLoaded();
        EXPECT_FALSE(library.loaded());
    }
    // Still mapped: its code still runs and is still found where it was loaded from.
    EXPECT_EQ(answer(), 42);
    const std::string path = ZK_LOADABLE_SAMPLE;
    EXPECT_EQ(zkplatform::directoryOfCode(reinterpret_cast<const void*>(answer)),
              path.substr(0, path.rfind('/')));
}

TEST(LoadableLibrary, AMissingLibraryFailsAndSaysWhich) {
    zkplatform::LoadableLibrary library;
    EXPECT_FALSE(library.load("/nonexistent/libnothing.so"));
    EXPECT_FALSE(library.loaded());
    // The error must name the path that failed.
    EXPECT_NE(library.error().find("/nonexistent/libnothing.so"), std::string::npos)
        << library.error();
}

}  // namespace
