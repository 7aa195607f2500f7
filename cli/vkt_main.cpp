// vkt: the logger from the command line, through the library's exports only.
#include <cstdio>
#include <cstring>
#include <string>

#include "VKT_API.h"

namespace {

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: vkt [--log] COMMAND\n"
                 "\n"
                 "commands:\n"
                 "  version   library version and date\n"
                 "  plugged   whether a logger is plugged in (exit code 0 yes, 1 no)\n"
                 "\n"
                 "  --log     write the diagnostic log VKT_API.log in the current directory\n");
}

int Version() {
    char version[16] = {};
    char date[16] = {};
    if (VKT_GetDLLInfo(version, date) != 0) {
        std::fprintf(stderr, "vkt: the library gave no version\n");
        return 1;
    }
    std::printf("VKT_API %s of %s\n", version, date);
    return 0;
}

int Plugged() {
    char plugged = 0;
    VKT_IsDatenloggerPluged(&plugged);
    std::printf("%s\n", plugged ? "logger plugged in" : "no logger plugged in");
    return plugged ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--log") == 0) {
        VKT_LogDLL(1);
        ++i;
    }
    if (i >= argc) {
        Usage(stderr);
        return 2;
    }
    std::string command = argv[i];
    if (command == "version") return Version();
    if (command == "plugged") return Plugged();
    if (command == "help" || command == "--help") {
        Usage(stdout);
        return 0;
    }
    std::fprintf(stderr, "vkt: unknown command '%s'\n", command.c_str());
    Usage(stderr);
    return 2;
}
