// Test helper started by the shell-launch tests: writes what it was started with into the file
// named by its first argument: its parent's process id, its working directory and then every
// further argument, each line ended by a NUL character.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const char* target = argv[1];
    char cwd[PATH_MAX] = "";
    if (!getcwd(cwd, sizeof cwd))
        return 3;
    const std::string temporary = std::string(target) + ".part";
    FILE* out = std::fopen(temporary.c_str(), "wb");
    if (!out)
        return 4;
#ifdef _WIN32
    const long parent = 0;  // Windows keeps no parent to ask for
#else
    const long parent = static_cast<long>(getppid());
#endif
    std::fprintf(out, "%ld%c%s%c", parent, '\0', cwd, '\0');
    for (int i = 2; i < argc; ++i)
        std::fprintf(out, "%s%c", argv[i], '\0');
    std::fclose(out);
    // Appears complete or not at all.
    return std::rename(temporary.c_str(), target) == 0 ? 0 : 5;  // the target is new
}
