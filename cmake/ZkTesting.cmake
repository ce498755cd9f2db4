# zk_add_gtest(NAME SOURCES... LIBS ... [GUI])
# Builds one GoogleTest executable and registers its tests with CTest.
# GUI tests need a display; scripts/run-tests.sh provides a virtual X server when there is none.
function(zk_add_gtest name)
    if(NOT BUILD_TESTING)
        return()
    endif()
    cmake_parse_arguments(ARG "GUI" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock
                                          Threads::Threads)
    # Test programs live apart from the user's tools (bin/).
    set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON
                          RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    target_compile_definitions(${name} PRIVATE ZK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               ZK_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                               ZK_PROJECT_VERSION="${PROJECT_VERSION}")
    set(labels unit)
    if(ARG_GUI)
        set(labels gui)
    endif()
    set(environment "")
    if(ZK_SANITIZE_ADDRESS)
        # Child processes (zkhost, unrar) inherit it too. intercept_tls_get_addr=0: clang 14's
        # leak checker at exit reads the dynamic TLS of a thread that is ending at that moment and
        # crashes now and then ("Tracer caught signal 11", exit code 1; docs/internals/testing.md).
        set(environment ENVIRONMENT
            "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/sanitizers/lsan.supp:print_suppressions=0"
            ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=set:intercept_tls_get_addr=0")
    endif()
    if(ZK_SANITIZE_THREAD)
        # Races inside the uninstrumented desktop libraries that draw windows (child processes
        # inherit it too).
        set(environment ENVIRONMENT
            "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/testing/sanitizers/tsan.supp")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                         PROPERTIES LABELS "${labels}" TIMEOUT 300 ${environment} ${ARG_PROPERTIES})
endfunction()
